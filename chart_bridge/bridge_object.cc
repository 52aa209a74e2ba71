/*
 * Builds and tears down the tree of bridge objects that mirrors a chart object and its children,
 * and hands out counted references to the children and to the chart counterpart.
 */
#include "chart_bridge/bridge_object.h"

namespace qor::bridge {

using namespace com;

bool BridgeNode::build(ComPtr<IDispatch> chart, ChartFailure& failure) {
  // Building again first drops any earlier tree.
  dropTree();
  chart_.attach(chart.detach(), true);
  const std::span<const ChildSpec> specs = childSpecs();
  // Every slot starts null, so child() on a slot that was never built, for example after a failed
  // build, gives a null reference.
  children_.assign(specs.size(), nullptr);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    ComPtr<IDispatch> counterpart = getChild(chart_.get(), specs[i].getter, failure);
    if (failure.failed()) return false;
    BridgeNode* node = nullptr;
    ComPtr<IDispatch> made = createBridgeObject(specs[i].kind, &node);
    if (!made || node == nullptr) {
      failure.hr = E_OUTOFMEMORY;
      failure.member = "building the bridge objects";
      return false;
    }
    children_[i] = made;
    if (!node->build(std::move(counterpart), failure)) return false;
  }
  return true;
}

void BridgeNode::dropTree() {
  std::vector<ComPtr<IDispatch>> children = std::move(children_);
  children_.clear();
  children.clear();
  chart_.release();
}

Variant BridgeNode::child(std::size_t slot) const {
  if (slot >= children_.size()) return Variant(static_cast<IDispatch*>(nullptr));
  return Variant(children_[slot].get());
}

Variant BridgeNode::chartDispatch() const { return Variant(chart_.get()); }

}  // namespace qor::bridge
