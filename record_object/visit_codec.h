// Between record images and decoded visits, without the link: the record image of one
// record, the placing of a visit's records, the decode of a visit's packet stream into
// prescription groups and its tag pool, and the re-packing of a visit into the records that
// are written back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_object/record_format.h"
#include "record_object/visit_model.h"

namespace qor::record {

// ---- record images -----------------------------------------------------------------------

// Decodes the fields of one record image (the bytes after its record number, `layout`'s
// fields in order). Deal family: I patient number and V visit code (little-endian, at most 4
// bytes kept), C three packets each, H, X, B; other letters are skipped. Examination table:
// the F field first, then I, V, N and the M fields: with F = 1 one 30-byte item per M field,
// otherwise three 21-byte items from the first M field only; items whose bytes are all zero
// are not kept. False when the image is shorter than the layout.
bool decodeRecordImage(const RecordLayout& layout, std::string_view image, std::uint32_t recno,
                       CDealRecord* record);

// The record image of one record, fields filled by type letter (deal family: I, V from the
// record, C with its next three packets, H, X, B as 0; examination: F, I, V, N and one item
// per M field). nullopt when the layout holds a letter the record format does not write, or
// for an examination record in the old format.
std::optional<std::string> encodeRecordImage(const RecordLayout& layout, const CDealRecord& record);

// ---- decode --------------------------------------------------------------------------------

// Places a record just read into its visit: deal family by H ascending, a record whose H
// equals that of a record already placed going immediately after the first such record;
// examination records each before the ones already read. The record number joins the
// visit's list of record numbers in read order. The visit takes its F value from its first
// record.
void placeRecord(bool examination, CDealRecord record, COneVisit* visit);

// Decodes a visit whose records are placed: splits tag-pool and packet records, drops empty
// packets, cuts the packet stream into prescription groups (a run of 199 packets opens a
// group numbered by the first header's prescription number; a leading non-199 packet opens a
// group numbered by its own), merges continued day counts (an ordinary packet of the same
// kind, bytes 1-2 and byte 12 as the packet before it, whose day byte is 127, is folded into
// that packet's element: 127 days more and one more merged packet), applies the headers to
// the elements and rebuilds the tag pool. Examination visits: every item is its own group.
void decodeVisit(const RecordLayout& layout, COneVisit* visit);

// ---- encode --------------------------------------------------------------------------------

// What one visit is written as.
struct PackedVisit {
  // In write order: history records (category 5, 6: marked deleted after their write), the
  // packet records, the tag-pool records; H and record numbers set.
  std::vector<CDealRecord> records;
  // Record numbers the visit occupied that no record of `records` reuses (to be marked
  // deleted).
  std::vector<std::uint32_t> surplus;
};

// The tag-pool stream the visit is written with: for every stored tag element whose owner is
// this visit, in element order, its record from the visit's pool (a visit without groups,
// the TagMaster, writes all of its records), marked and zero-padded.
std::string poolStreamForWrite(const RecordLayout& layout, const COneVisit& visit);

// Re-packs a visit into records. `outputFile`: every record is appended (no record numbers
// are reused, nothing is surplus). 0, or -1 when an examination visit holds an old-format
// item.
int packVisit(const RecordLayout& layout, const COneVisit& visit, bool outputFile,
              PackedVisit* out);

// The packets an element is stored as: one packet, or, for an ordinary element whose day
// total exceeds 127, ceil(total / 127) copies whose day byte is 127 except the last, which
// holds what remains.
std::vector<std::string> storedSlots(const CDealElement& element);

}  // namespace qor::record
