// The bridge's object tree: every bridge object stands in front of one chart object and
// holds the children it made from it when the root was bound.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "chart_bridge/chart_call.h"
#include "platform/automation/com.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/member_table.h"

namespace qor::bridge {

// The classes made by the bridge itself.
enum class BridgeClass {
  person, address, hoken, keika, kaikei, errorNo, checkResult, raiinCollection, raiin,
  partsShohouCollection, shohou, comeh, kensaCollection, kensa, master, calendar, suitou, etc,
};

// One child of a class: the chart getter called on the parent's chart object, and the class
// of the bridge object built around what it returns.
struct ChildSpec {
  const char16_t* getter;
  BridgeClass kind;
};

// The module of the bridge library: every bridge object counts as one of its live objects.
com::Module& bridgeModule();

// What every bridge object holds: its chart counterpart and its children.
class BridgeNode {
 public:
  BridgeNode() = default;
  BridgeNode(const BridgeNode&) = delete;
  BridgeNode& operator=(const BridgeNode&) = delete;
  virtual ~BridgeNode() = default;

  // The object's chart counterpart (null when it has none); no reference added.
  com::IDispatch* chartObject() const { return chart_.get(); }

  // Attaches `chart` (the reference is taken over) and builds the children in order, each
  // completely before the next. A getter that returns nothing still gets its child, around
  // an empty reference. A getter that fails ends the build with `failure` set; the children
  // built so far stay.
  bool build(com::ComPtr<com::IDispatch> chart, ChartFailure& failure);
  // Releases the children and the chart object.
  void dropTree();

  // The child made from the `slot`-th getter of the class, as a counted reference (a null
  // reference when none was made).
  com::Variant child(std::size_t slot) const;
  // GetDispatch: the chart counterpart itself, counted.
  com::Variant chartDispatch() const;

 protected:
  virtual std::span<const ChildSpec> childSpecs() const = 0;

  ChartObjectRef chart_;

 private:
  std::vector<com::ComPtr<com::IDispatch>> children_;
};

// Makes a bridge object of `kind` (one reference) and gives its node.
com::ComPtr<com::IDispatch> createBridgeObject(BridgeClass kind, BridgeNode** node);

// The base of each bridge class T: answers IDispatch from T's member table and counts as a
// live object of the bridge library.
template <class T>
class BridgeObject : public com::DispatchClass<T>, public BridgeNode {
 protected:
  ~BridgeObject() override = default;

 private:
  com::ModuleReference reference_{bridgeModule()};
};

// Member-table rows shared by the classes.
template <class T>
com::Member<T> childGetter(const char* name, std::size_t slot) {
  return com::Member<T>::method(name, {}, com::VT_DISPATCH,
                                [slot](T& self, std::span<com::Variant>, com::Variant& r) {
                                  r = self.child(slot);
                                  return S_OK;
                                });
}

template <class T>
com::Member<T> getDispatchMember() {
  return com::Member<T>::method("GetDispatch", {}, com::VT_DISPATCH,
                                [](T& self, std::span<com::Variant>, com::Variant& r) {
                                  r = self.chartDispatch();
                                  return S_OK;
                                });
}

}  // namespace qor::bridge
