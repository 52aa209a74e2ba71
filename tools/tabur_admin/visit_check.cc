/*
 * Checks the record images of a clinical table as a reader would decode them. clinicalKind tells
 * whether a table name and field list make one of the five kinds. For each image, VisitCheck::add
 * decodes it and files it under its patient and visit; run, called once every image is added,
 * decodes each visit and reports bad sequences, a bad packet-stream header, a cut tag pool, and
 * tags whose key is missing from their owner's pool. Tags that name the TagMaster outside DEAL are
 * only collected; checkTagMasterUses checks them against a DEAL pool such as poolOf gives.
 */
#include "tools/tabur_admin/visit_check.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "record_object/packet.h"
#include "record_object/tag_pool.h"
#include "record_object/visit_codec.h"

namespace qor::admin {

namespace {

using record::COneVisit;
using record::CDealRecord;
using record::VisitKey;

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// `name` is compared with the upper-cased field name, so it must be given in upper case; the type
// is compared without regard to case.
bool hasTypedField(const std::vector<link::FieldDescriptor>& fields, const char* name, char type) {
  return std::any_of(fields.begin(), fields.end(), [&](const link::FieldDescriptor& f) {
    return upper(f.name) == name &&
           std::toupper(static_cast<unsigned char>(f.type)) == static_cast<unsigned char>(type);
  });
}

// {2} gives "record 2", {2, 3} gives "records 2 and 3", and {1, 2, 3} gives "records 1, 2 and 3".
std::string recordList(const std::vector<std::uint32_t>& recnos) {
  std::ostringstream out;
  out << (recnos.size() == 1 ? "record " : "records ");
  for (std::size_t i = 0; i < recnos.size(); ++i) {
    if (i > 0) out << (i + 1 == recnos.size() ? " and " : ", ");
    out << recnos[i];
  }
  return out.str();
}

// Returns true for an empty view, which poolStreamProblem relies on when the stream ends exactly
// after a marker.
bool allZero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == 0; });
}

// The pool bytes of a visit as the decoder gathers them (its tag-pool records in sequence
// order, all-zero packets left out), but over every tag-pool record: a record the decoder
// stops before is part of what a whole store left.
std::string poolBytes(const COneVisit& v) {
  std::string bytes;
  for (const auto& r : v.records) {
    if (!r.isTagPool()) continue;
    for (const auto& s : r.slots) {
      if (!allZero(s)) bytes += s;
    }
  }
  return bytes;
}

// Empty when the pool stream is whole ("$QoR$" record ... "$QoR$", zeros after it);
// otherwise what is wrong with it.
std::string poolStreamProblem(std::string_view bytes) {
  constexpr std::string_view kMarker = record::kPoolMarker;
  // A whole stream is the marker, then records each followed by a marker, then zeros. Each record
  // opens with a 4-byte little-endian length that counts the whole record.
  if (bytes.substr(0, kMarker.size()) != kMarker) return "does not begin with its marker";
  std::size_t at = kMarker.size();
  std::size_t records = 0;
  for (;;) {
    // Only padding is left right after a marker, so the stream is whole if that marker closed at
    // least one record.
    if (allZero(bytes.substr(at))) {
      // The closing marker was the last thing before the padding.
      if (records == 0) return "holds a marker and no record";
      return {};
    }
    if (bytes.size() - at < 4) break;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    const std::uint32_t length = record::getLE(p, 4);
    // The length must reach the tag header size, fit in what is left, and be followed by a whole
    // marker; otherwise the stream counts as cut after the records counted so far. For example,
    // marker, record, marker and a partial record gives "is cut after 1 tag".
    if (length < record::kTagHeaderSize || length > bytes.size() - at ||
        bytes.size() - at - length < kMarker.size() ||
        bytes.substr(at + length, kMarker.size()) != kMarker) {
      break;
    }
    at += length + kMarker.size();
    ++records;
  }
  std::ostringstream out;
  out << "is cut after " << records << (records == 1 ? " tag" : " tags")
      << " (no marker closes the next one)";
  return out.str();
}

// The record numbers of a visit's records whose sequence byte is `h`.
std::vector<std::uint32_t> recordsWithSequence(const COneVisit& v, std::uint8_t h) {
  std::vector<std::uint32_t> out;
  for (const auto& r : v.records) {
    if (r.h == h) out.push_back(r.recno);
  }
  return out;
}

}  // namespace

std::optional<int> clinicalKind(std::string_view table,
                                const std::vector<link::FieldDescriptor>& fields) {
  std::string name = upper(table);
  // Only the part after the last '/' counts, upper-cased, and a name without an extension gets
  // .DBF, so "deal" and "sub/SetMenu.dbf" both match.
  if (const auto slash = name.find_last_of('/'); slash != std::string::npos) {
    name = name.substr(slash + 1);
  }
  if (name.find('.') == std::string::npos) name += ".DBF";
  // The first kind whose table name matches decides. A table of that name with the wrong fields is
  // refused, not tried as another kind.
  for (int kind = 1; kind <= 5; ++kind) {
    const record::TableKind k = record::tableKind(kind);
    if (name != k.table) continue;
    const record::RecordLayout layout = record::layoutOf(kind, fields);
    // The table needs the kind's patient field of type I, its visit field of type V, and at least
    // one DCONT field in the layout.
    if (!hasTypedField(fields, k.patientField, 'I') || !hasTypedField(fields, k.visitField, 'V') ||
        layout.dcontsNum == 0) {
      return std::nullopt;
    }
    if (!k.examination &&
        std::none_of(fields.begin(), fields.end(), [](const link::FieldDescriptor& f) {
          return std::toupper(static_cast<unsigned char>(f.type)) == 'H';
        })) {
      return std::nullopt;
    }
    return kind;
  }
  return std::nullopt;
}

VisitCheck::VisitCheck(int kind, const std::vector<link::FieldDescriptor>& fields)
    : layout_(record::layoutOf(kind, fields)) {
  hasSequence_ = std::any_of(fields.begin(), fields.end(), [](const link::FieldDescriptor& f) {
    return std::toupper(static_cast<unsigned char>(f.type)) == 'H';
  });
}

void VisitCheck::add(std::uint32_t recno, std::string_view image) {
  CDealRecord r;
  // An image too short for the layout is kept only as a finding and joins no visit.
  if (!record::decodeRecordImage(layout_, image, recno, &r)) {
    undecodable_.push_back("record " + std::to_string(recno) + " is shorter than its fields");
    return;
  }
  const VisitKey key{r.patient, r.visit};
  // operator[] creates the visit on its first record; later records with the same key join it.
  record::placeRecord(layout_.examination, std::move(r), &visits_[key]);
}

VisitCheck::Result VisitCheck::run() const {
  Result result;
  // visits counts every key, examination tables included, and findings for undecodable images come
  // first.
  result.visits = visits_.size();
  result.findings = undecodable_;
  if (layout_.examination) return result;

  // Each visit decoded as a reader decodes it.
  std::map<VisitKey, COneVisit> decoded;
  // Each stored visit is copied before decoding, so visits_ is left as add made it and run() stays
  // const. All decoded visits are kept, because a tag may name another visit as its owner.
  for (const auto& [key, stored] : visits_) {
    COneVisit v;
    v.patient = stored.patient;
    v.visit = stored.visit;
    v.records = stored.records;
    v.recnos = stored.recnos;
    record::decodeVisit(layout_, &v);
    decoded.emplace(key, std::move(v));
  }

  for (const auto& [key, v] : decoded) {
    const std::string visitText = "visit " + record::keyString(key) + ": ";
    auto say = [&](const std::string& text) { result.findings.push_back(visitText + text); };

    // The sequence: 1 ... n, each once, the packet records before the tag-pool records.
    if (hasSequence_ && v.records.size() <= 255) {
      std::set<std::uint8_t> reported;
      for (const auto& r : v.records) {
        const auto same = recordsWithSequence(v, r.h);
        // `reported` makes each repeated sequence be reported once, not once for every record that
        // holds it.
        if (same.size() > 1 && reported.insert(r.h).second) {
          say(recordList(same) + " hold the same sequence " + std::to_string(r.h));
        }
      }
      std::set<std::uint8_t> present;
      for (const auto& r : v.records) present.insert(r.h);
      std::string held;
      for (std::uint8_t h : present) held += (held.empty() ? "" : ", ") + std::to_string(h);
      const int top = present.empty() ? 0 : *present.rbegin();
      // Every value below the highest must be held: sequences {1, 2, 4} give "no record holds
      // sequence 3".
      for (int h = 1; h < top; ++h) {
        if (present.count(static_cast<std::uint8_t>(h)) == 0) {
          say("no record holds sequence " + std::to_string(h) + " (" + recordList(v.recnos) +
              " hold " + held + ")");
        }
      }
      if (present.count(0) != 0) say(recordList(recordsWithSequence(v, 0)) + " hold sequence 0");
      const CDealRecord* lastPool = nullptr;
      // The first tag-pool record met in v.records is compared with each later packet record; only
      // the first such pair is reported.
      for (const auto& r : v.records) {
        if (r.isTagPool()) {
          if (lastPool == nullptr) lastPool = &r;
        } else if (lastPool != nullptr) {
          say("tag-pool record " + std::to_string(lastPool->recno) + " (sequence " +
              std::to_string(lastPool->h) + ") comes before packet record " +
              std::to_string(r.recno) + " (sequence " + std::to_string(r.h) + ")");
          break;
        }
      }
    }

    // The packet stream: it opens with a prescription header of a known subtype.
    auto recnoOf = [&](std::uint8_t h) {
      for (const auto& r : v.records) {
        if (r.h == h && !r.isTagPool()) return r.recno;
      }
      return std::uint32_t{0};
    };
    if (!v.groups.empty() && !v.groups.front().elements.empty() &&
        v.groups.front().elements.front().kind() != record::kKindHeader) {
      const auto& e = v.groups.front().elements.front();
      say("record " + std::to_string(recnoOf(e.h)) +
          ": the packet stream does not begin with a prescription header (its first packet is "
          "of kind " + std::to_string(e.kind()) + ")");
    }
    for (const auto& g : v.groups) {
      for (const auto& e : g.elements) {
        if (e.kind() != record::kKindHeader) continue;
        const int subtype = e.bytes[1];
        // Known subtypes are 1 to 10 and 255; 0 or 11, for example, is reported.
        if (subtype == 0 || (subtype > 10 && subtype != 255)) {
          say("record " + std::to_string(recnoOf(e.h)) +
              ": a prescription header of unknown subtype " + std::to_string(subtype));
        }
      }
    }

    // The tag pool stream: whole when the visit has one.
    const std::string pool = poolBytes(v);
    if (!pool.empty()) {
      if (const std::string problem = poolStreamProblem(pool); !problem.empty()) {
        // The finding names every tag-pool record of the visit, since a cut may lie in any of
        // them.
        std::vector<std::uint32_t> poolRecords;
        for (const auto& r : v.records) {
          if (r.isTagPool()) poolRecords.push_back(r.recno);
        }
        say("the tag pool in " + recordList(poolRecords) + " " + problem);
      }
    }

    // Every tag element whose owner is a visit of this table finds its key in that pool.
    for (const auto& g : v.groups) {
      for (const auto& e : g.elements) {
        if (record::packetClass(e.kind()) != record::kClassTag) continue;
        const record::Packet p = e.packet();
        const std::uint16_t tag = record::tagKey(p);
        const std::string where =
            "record " + std::to_string(recnoOf(e.h)) + ": tag " + std::to_string(tag);
        const auto owner = record::decodeTagOwner(p);
        if (!owner) {
          // An owner that cannot be decoded is reported with byte 7 of the packet and then
          // skipped.
          say(where + " names its owner in layout " + std::to_string(p[7]) +
              ", which cannot be read");
          continue;
        }
        // The TagMaster's shared pool lives in DEAL whatever table kind a tag names with it
        // (as the record object finds it); any other owner in the table kind the tag names.
        if (record::ownerIs(*owner, record::tagMasterKey(layout_.dvisitLength))) {
          if (layout_.kind != 1) {
            result.tagMasterUses.push_back({visitText + where, tag});
            continue;
          }
        } else if (owner->tableKind != 0 && owner->tableKind != layout_.kind) {
          continue;
        }
        // The owner's key as it is held, else any key it names in a shorter layout.
        const COneVisit* ownerVisit = nullptr;
        // The exact key is tried first; otherwise the first visit in key order that ownerIs
        // accepts is used.
        if (const auto exact = decoded.find(VisitKey{owner->patient, owner->visit});
            exact != decoded.end()) {
          ownerVisit = &exact->second;
        } else {
          for (const auto& [k, candidate] : decoded) {
            if (record::ownerIs(*owner, k)) {
              ownerVisit = &candidate;
              break;
            }
          }
        }
        const std::string ownerText = record::ownerKeyText(*owner);
        if (ownerVisit == nullptr) {
          say(where + " belongs to visit " + ownerText + ", which is not in the table");
          continue;
        }
        // hasPoolRecord picks the message: a key missing from a pool that exists, or an owner with
        // no pool record at all. The search uses the pool as decodeVisit gave it.
        const bool hasPoolRecord = std::any_of(ownerVisit->records.begin(), ownerVisit->records.end(),
                                               [](const CDealRecord& r) { return r.isTagPool(); });
        bool found = false;
        for (std::size_t i = 0; i < ownerVisit->pool.count() && !found; ++i) {
          const auto rec = ownerVisit->pool.record(i);
          found = rec && record::tagKeyMatches(rec->key, tag);
        }
        if (found) continue;
        say(where + (hasPoolRecord ? " is missing from the tag pool of visit "
                                   : " belongs to visit ") +
            ownerText + (hasPoolRecord ? "" : ", which has no tag-pool record"));
      }
    }
  }
  return result;
}

// Decodes one stored visit afresh and returns its pool, or nullopt when the table has no visit
// with that key; the result has the type checkTagMasterUses takes.
std::optional<record::CTagPool> VisitCheck::poolOf(const record::VisitKey& key) const {
  const auto found = visits_.find(key);
  if (found == visits_.end()) return std::nullopt;
  COneVisit v;
  v.patient = found->second.patient;
  v.visit = found->second.visit;
  v.records = found->second.records;
  v.recnos = found->second.recnos;
  record::decodeVisit(layout_, &v);
  return v.pool;
}

// Each collected use is looked for by key in `pool`. With no pool, every use is reported as not
// held by DEAL.DBF; with no uses, nothing is reported.
std::vector<std::string> checkTagMasterUses(const std::vector<VisitCheck::TagMasterUse>& uses,
                                            const std::optional<record::CTagPool>& pool) {
  std::vector<std::string> findings;
  for (const auto& use : uses) {
    bool found = false;
    for (std::size_t i = 0; pool && i < pool->count() && !found; ++i) {
      const auto rec = pool->record(i);
      found = rec && record::tagKeyMatches(rec->key, use.key);
    }
    if (found) continue;
    findings.push_back(use.where + (pool ? " is missing from the TagMaster's pool in DEAL.DBF"
                                         : " belongs to the TagMaster, which DEAL.DBF does not hold"));
  }
  return findings;
}

}  // namespace qor::admin
