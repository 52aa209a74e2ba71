// The visit check of `tabur-admin check` for the clinical tables: every visit's records are
// read through the record format's own decoder and the shape a whole store leaves is
// verified, so that a visit torn by a crash or a full disk (a store that was neither wholly
// old nor wholly new) is named.
//
// A visit whose records a store wrote whole has:
//   - records whose sequence bytes (H) run 1, 2, ... n, each once, packet records first and
//     its tag-pool records after them;
//   - a packet stream that begins with a prescription header (kind 199) of a known subtype;
//   - a tag-pool stream that is whole: "$QoR$" record "$QoR$" ... record "$QoR$", then zeros;
//   - for every tag element whose owner is a visit of the same table, that visit with a tag
//     pool that holds the element's key; the TagMaster's shared pool, which DEAL holds for
//     every table, is looked for in DEAL (for another table through checkTagMasterUses).
// The examination table has no sequence byte, packets or tag pool: its visits are counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/messages.h"
#include "record_object/record_format.h"
#include "record_object/visit_model.h"

namespace qor::admin {

// The clinical kind (1-5) of a table named `table` (any case, with or without a directory
// and the .DBF extension), when its fields are those of a clinical table of that kind: the
// patient and visit fields, and for the deal family the sequence (H) field and at least one
// packet field, for the examination table at least one item (M) field. nullopt for any
// other table, a plain table that merely bears a clinical name among them.
std::optional<int> clinicalKind(std::string_view table,
                                const std::vector<link::FieldDescriptor>& fields);

// Collects the live records of a table (each record image as the table operations give it)
// and checks the visits they form.
class VisitCheck {
 public:
  VisitCheck(int kind, const std::vector<link::FieldDescriptor>& fields);

  // One live record: its number and its image (the fields in the table's order).
  void add(std::uint32_t recno, std::string_view image);

  // A tag of the TagMaster in a table other than DEAL, to be looked for in DEAL's TagMaster.
  struct TagMasterUse {
    std::string where;  // "visit <key>: record <n>: tag <key>"
    std::uint16_t key = 0;
  };
  struct Result {
    std::size_t visits = 0;
    // One line per finding, naming the visit key and the record numbers.
    std::vector<std::string> findings;
    std::vector<TagMasterUse> tagMasterUses;
  };
  Result run() const;

  // The tag pool of the visit `key` as a reader decodes it; nullopt when the table holds no
  // record of that visit.
  std::optional<record::CTagPool> poolOf(const record::VisitKey& key) const;

 private:
  record::RecordLayout layout_;
  bool hasSequence_ = false;  // the layout holds an H field
  std::map<record::VisitKey, record::COneVisit> visits_;
  std::vector<std::string> undecodable_;
};

// Findings for the TagMaster tags of another table: `pool` is the TagMaster's pool read from
// DEAL.DBF (nullopt: DEAL holds no TagMaster). One line per tag that is not there.
std::vector<std::string> checkTagMasterUses(const std::vector<VisitCheck::TagMasterUse>& uses,
                                            const std::optional<record::CTagPool>& pool);

}  // namespace qor::admin
