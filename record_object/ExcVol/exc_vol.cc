/*
 * Converts an element's stored quantity into billing units with a per-medicine factor taken from a
 * master-data automation server. GetVolTanniHosei decides by packet kind and class whether a
 * factor applies, then searches a fixed array cache keyed by kind, code and sequence. On a miss,
 * askMaster creates the server and walks from master to source to table (prepare, seek, status) to
 * record (flags, factor) through IDispatch calls, tracing and giving up at the first failure. The
 * cache fills in order up to kCacheSize and is emptied only by clear().
 */
#include "record_object/ExcVol/exc_vol.h"

#include <cmath>
#include <span>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/runtime.h"
#include "platform/shell/shell.h"
#include "platform/text/text.h"
#include "record_object/trace.h"

namespace qor::record {
namespace {

using com::ComPtr;
using com::IDispatch;
using com::Variant;

// The master's dispatch ids, in the order of the lookup.
constexpr com::DISPID kOpenSource = 1;
// Each id is used only on the object reached at its step: kOpenSource on the master, kOpenTable on
// the source, kPrepare, kSeek, kStatus and kRecord on the table, and kFlags and kFactor on the
// record.
constexpr com::DISPID kOpenTable = 5;
constexpr com::DISPID kPrepare = 13;
constexpr com::DISPID kSeek = 25;
constexpr com::DISPID kStatus = 15;
constexpr com::DISPID kRecord = 16;
constexpr com::DISPID kFlags = 12;
constexpr com::DISPID kFactor = 9;

// Bit 16 asks for the product to be rounded up, and bit 15 asks for the factor without rounding;
// with neither bit set the factor stays 1. For example, 0x10000 gives roundUp 1 and 0x8000 gives
// roundUp 0, and in both cases the factor is then read.
constexpr std::uint32_t kFlagRoundUp = 1u << 16;
constexpr std::uint32_t kFlagPlain = 1u << 15;

// The arguments are taken by value so the span points into a vector that lives for the call.
// Exception details and the argument error index are collected but dropped; only the HRESULT is
// returned.
HRESULT call(IDispatch* target, com::DISPID id, std::uint16_t flags, std::vector<Variant> args,
             Variant* result) {
  com::EXCEPINFO exception;
  std::uint32_t argError = 0;
  return target->Invoke(id, flags, std::span<Variant>(args), result, &exception, &argError);
}

// Calls a member that answers an object; empty on failure.
ComPtr<IDispatch> callForObject(IDispatch* target, com::DISPID id, std::vector<Variant> args) {
  Variant result;
  // A result that is not VT_DISPATCH, or is a null dispatch, counts as a failure, so callers only
  // need to test for an empty pointer.
  if (failed(call(target, id, com::DISPATCH_METHOD, std::move(args), &result)) ||
      result.type() != com::VT_DISPATCH || result.dispatch() == nullptr) {
    return {};
  }
  return ComPtr<IDispatch>(result.dispatch());
}

void traceFailure(const char* step, HRESULT hr) {
  trace("ExcVol", "%s: 0x%08X", step, static_cast<unsigned>(hr));
}

}  // namespace

void CExcVol::clear() {
  // Every one of the 500 entries is reset to kind 0, and used_ 0 keeps find from seeing any of
  // them.
  cache_.fill(Entry{});
  used_ = 0;
}

const CExcVol::Entry* CExcVol::find(std::uint8_t kind, std::uint16_t code,
                                    std::uint8_t sequence) const {
  // Only the used_ entries are scanned. A key is added only after a miss, so it never appears
  // twice.
  for (std::size_t i = 0; i < used_; ++i) {
    const Entry& e = cache_[i];
    if (e.kind == kind && e.code == code && e.sequence == sequence) return &e;
  }
  return nullptr;
}

float CExcVol::GetVolTanniHosei(const Packet& p) {
  const std::uint8_t kind = p[0];
  // Only the low two bits of byte 6 count: a byte of 0x07 gives 3.0.
  if (kind == kKindNoQuantity) return static_cast<float>(p[6] & 0x03);
  if (kind == kKindTagParent || kind == kKindDateTime || (kind >= kKindTag && kind <= kKindDo)) {
    return 0.0f;
  }
  const float quantity = elementVolume(p);
  const PacketClass cls = packetClass(kind);
  const std::uint8_t sequence = p[12];
  // Only ordinary and do classes with a nonzero sequence byte are converted; every other packet
  // returns its stored quantity.
  if ((cls != kClassOrdinary && cls != kClassDo) || sequence == 0) return quantity;

  const std::uint16_t code = elementCode(p);
  Factor factor;
  if (const Entry* hit = find(kind, code, sequence)) {
    factor = hit->factor;
  } else {
    const std::optional<Factor> asked = askMaster(kind, code, sequence);
    // With no answer, factor keeps its default of roundUp 0 and factor 1, and that is what gets
    // cached.
    if (asked) factor = *asked;
    // A medicine without a factor is kept with factor 1, so it is not asked again; once the
    // cache is full, factors are used without being kept.
    if (used_ < kCacheSize) cache_[used_++] = Entry{kind, code, sequence, factor};
    // An unknown medicine returns the stored quantity at once. A later cache hit on its factor-1
    // entry returns the same value through the last line.
    if (!asked) return quantity;
  }
  const float product = factor.factor * quantity;
  // With factor 0.5 and quantity 3 the product is 1.5, which rounds up to 2.0 when roundUp is 1. A
  // factor of exactly 1 without rounding returns the quantity unmultiplied.
  if (factor.roundUp == 1) return std::ceil(product);
  return factor.factor != 1.0f ? product : quantity;
}

std::optional<CExcVol::Factor> CExcVol::askMaster(std::uint8_t kind, std::uint16_t code,
                                                  std::uint8_t sequence) {
  ComPtr<IDispatch> master;
  com::CLSID clsid;
  HRESULT hr = com::clsidFromProgId(kMasterDataProgId, &clsid);
  if (succeeded(hr)) hr = com::createInstance(clsid, nullptr, IDispatch::kIid, master.putVoid());
  // The message is converted with utf8ToSjis and shown before nullopt is returned. Because the
  // caller caches the miss, it appears once per medicine until clear().
  if (failed(hr) || !master) {
    traceFailure("create KORIN32.QOROLEDBMAIN", hr);
    shell::messageBox(text::utf8ToSjis(kMasterNotRegisteredUtf8), "", shell::MB_OK);
    return std::nullopt;
  }
  const ComPtr<IDispatch> source =
      callForObject(master.get(), kOpenSource, {Variant(text::utf8ToUtf16(kMedicineSource))});
  if (!source) {
    traceFailure("open the medicine source", E_FAIL);
    return std::nullopt;
  }
  const ComPtr<IDispatch> table =
      callForObject(source.get(), kOpenTable, {Variant(text::utf8ToUtf16(kMedicineTable))});
  if (!table) {
    traceFailure("open the medicine table", E_FAIL);
    return std::nullopt;
  }
  if (hr = call(table.get(), kPrepare, com::DISPATCH_METHOD, {}, nullptr); failed(hr)) {
    traceFailure("prepare the medicine table", hr);
    return std::nullopt;
  }
  Variant ignored;
  // The seek's own result is discarded; only the status read next tells whether the medicine was
  // found.
  hr = call(table.get(), kSeek, com::DISPATCH_METHOD,
            {Variant::i2(kind), Variant(static_cast<std::int32_t>(code)), Variant::i2(sequence),
             Variant::i2(3)},
            &ignored);
  if (failed(hr)) {
    traceFailure("position on the medicine", hr);
    return std::nullopt;
  }
  Variant status;
  std::int32_t statusValue = -1;
  hr = call(table.get(), kStatus, com::DISPATCH_METHOD, {}, &status);
  if (failed(hr) || !status.toInt32(statusValue)) {
    traceFailure("ask whether the medicine was found", hr);
    return std::nullopt;
  }
  // A negative status means the medicine is not in the table; the trace records its kind, code and
  // sequence.
  if (statusValue < 0) {
    trace("ExcVol", kFactorNotFoundUtf8, static_cast<int>(kind), static_cast<int>(code),
          static_cast<int>(sequence));
    return std::nullopt;
  }
  const ComPtr<IDispatch> record = callForObject(table.get(), kRecord, {Variant::i2(0)});
  if (!record) {
    traceFailure("take the medicine's record", E_FAIL);
    return std::nullopt;
  }
  Variant flagsValue;
  std::int32_t flags = 0;
  hr = call(record.get(), kFlags, com::DISPATCH_PROPERTYGET, {}, &flagsValue);
  if (failed(hr) || !flagsValue.toInt32(flags)) {
    traceFailure("read the medicine's flags", hr);
    return std::nullopt;
  }
  const auto bits = static_cast<std::uint32_t>(flags);
  Factor factor;
  // Neither bit set returns the default factor without reading the factor property.
  if ((bits & (kFlagRoundUp | kFlagPlain)) == 0) return factor;  // flag 0, factor 1
  factor.roundUp = (bits & kFlagRoundUp) != 0 ? 1 : 0;
  Variant factorValue;
  double value = 1.0;
  hr = call(record.get(), kFactor, com::DISPATCH_PROPERTYGET, {}, &factorValue);
  // A failed factor read returns nullopt, so the medicine is cached with factor 1 and no rounding
  // even when bit 16 was set.
  if (failed(hr) || !factorValue.toDouble(value)) {
    traceFailure("read the medicine's factor", hr);
    return std::nullopt;
  }
  // The double is narrowed to float to match Factor and the float quantity it multiplies.
  factor.factor = static_cast<float>(value);
  return factor;
}

}  // namespace qor::record
