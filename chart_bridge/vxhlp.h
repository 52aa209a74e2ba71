// CVXHlp, the root of the bridge (ProgID "VXHlp.VXHlp"): bound to a running chart program
// by one of its initialising members, it builds the tree of bridge objects and forwards its
// own members to the chart program's root object.
#pragma once

#include <span>

#include "chart_bridge/bridge_object.h"
#include "platform/automation/com.h"

namespace qor::bridge {

// {6F0B2D3C-8A41-4E57-9C2B-51D7E0A3C964}
inline constexpr com::CLSID kVxHlpClsid{
    0x6F0B2D3C, 0x8A41, 0x4E57, {0x9C, 0x2B, 0x51, 0xD7, 0xE0, 0xA3, 0xC9, 0x64}};
inline constexpr const char* kVxHlpProgId = "VXHlp.VXHlp.1";
inline constexpr const char* kVxHlpIndependentProgId = "VXHlp.VXHlp";

class CVXHlp final : public BridgeObject<CVXHlp> {
 public:
  const com::MemberTable<CVXHlp>& members() const override;

  // The initialising members; each returns 1 or -1 in `result`, or fails with the chart
  // program's failure when building the tree failed.
  HRESULT initVxHlp(std::span<com::Variant> args, com::Variant& result);
  HRESULT initVxHlpReadOnly(std::span<com::Variant> args, com::Variant& result);
  HRESULT initVxHlp2(std::span<com::Variant> args, com::Variant& result);
  HRESULT getDirectDispatch(std::span<com::Variant> args, com::Variant& result);

 protected:
  std::span<const ChildSpec> childSpecs() const override;

 private:
  // Binds to `chart` (one reference taken over) and builds the tree.
  HRESULT bindAndBuild(com::ComPtr<com::IDispatch> chart, com::Variant& result);

  // The second reference that a read-only binding takes on the chart object.
  com::ComPtr<com::IDispatch> readOnlyExtra_;

 public:
  // The event object of GetEvent, made at its first call.
  com::ComPtr<com::IDispatch> event_;
};

}  // namespace qor::bridge
