// A digest (FNV-1a) of everything a decode produces: every visit's key, records and pool, every
// group's number and every element's bytes, state, day count, prescription fields and tag
// fields. Two decodes that build the same model give the same digest, so a change to how the
// decode builds its model (its buffers, its element layout) can be checked against the model it
// gave before, and a decode alone against the read through the link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "record_object/visit_model.h"

namespace qor::record {

class ModelDigest {
 public:
  void bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) hash_ = (hash_ ^ p[i]) * 1099511628211ull;
  }
  void number(std::uint64_t v) { bytes(&v, sizeof v); }
  void text(std::string_view s) {
    number(s.size());
    bytes(s.data(), s.size());
  }

  void fields(const PrescriptionFields& f) {
    for (std::uint64_t v : {std::uint64_t{f.changeFlag}, std::uint64_t{f.order}, std::uint64_t{f.executed},
                            std::uint64_t{f.department}, std::uint64_t{f.time}, std::uint64_t{f.insurance},
                            std::uint64_t{f.prescriptionNo}, std::uint64_t{f.doctor}, std::uint64_t{f.year},
                            std::uint64_t{f.month}, std::uint64_t{f.day}, std::uint64_t{f.sourcePrescription},
                            std::uint64_t{f.inputPerson}, std::uint64_t{f.terminal},
                            std::uint64_t{f.inputYearMonth}, std::uint64_t{f.inputDayHourMinute}}) {
      number(v);
    }
    number(f.diseases.size());
    for (auto d : f.diseases) number(d);
  }

  void element(const CDealElement& e) {
    number(e.size);
    bytes(e.bytes.data(), e.size);
    for (std::uint64_t v : {std::uint64_t{e.patient}, std::uint64_t{e.visit}, std::uint64_t{e.h},
                            std::uint64_t{e.x[0]}, std::uint64_t{e.x[1]}, std::uint64_t{e.x[2]},
                            std::uint64_t{e.x[3]}, static_cast<std::uint64_t>(e.state),
                            std::uint64_t{e.expanded}, std::uint64_t{e.dayTotal},
                            std::uint64_t{e.mergedPackets}, std::uint64_t{e.highDayBit},
                            std::uint64_t{e.tagDataLen}, std::uint64_t{e.tagDataType},
                            std::uint64_t{e.tagNo}, std::uint64_t{e.tagOwnerKind},
                            std::uint64_t{e.tagRefCount}, std::uint64_t{e.saved != nullptr}}) {
      number(v);
    }
    text(e.tagKey);
    text(e.tagText);
    fields(e.prescription);
  }

  void visit(const COneVisit& v) {
    for (std::uint64_t n : {std::uint64_t{v.patient}, std::uint64_t{v.visit}, std::uint64_t{v.f},
                            v.nextTagKey, std::uint64_t{v.records.size()}}) {
      number(n);
    }
    for (auto n : v.recnos) number(n);
    for (const auto& r : v.records) {
      for (std::uint64_t n : {std::uint64_t{r.recno}, std::uint64_t{r.h}, std::uint64_t{r.patient},
                              std::uint64_t{r.visit}, std::uint64_t{r.number}, std::uint64_t{r.f},
                              static_cast<std::uint64_t>(r.category), std::uint64_t{r.slots.size()}}) {
        number(n);
      }
      bytes(r.x.data(), r.x.size());
      for (const auto& slot : r.slots) text(slot);
    }
    number(v.groups.size());
    for (const auto& g : v.groups) {
      number(g.number);
      number(g.changed);
      number(g.appended);
      number(g.elements.size());
      for (const auto& e : g.elements) element(e);
    }
    text(v.pool.stream);
    for (auto start : v.pool.starts) number(start);
    text(v.poolAsRead);
  }

  void visits(const std::vector<COneVisit>& vs) {
    for (const auto& v : vs) visit(v);
  }

  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 14695981039346656037ull;
};

}  // namespace qor::record
