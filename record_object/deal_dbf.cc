#include "record_object/deal_dbf.h"

#include <map>

#include "link/group_write.h"
#include "platform/text/text.h"
#include "record_object/trace.h"

namespace qor::record {

std::uint16_t CDealDBF::openNamed(link::HWND window, int kind, const std::string& table,
                                  const std::string& index) {
  if (open_) close(window);
  view_ = false;
  std::vector<std::uint16_t> numbers;
  lastResult_ = link::openTable(window, table, {index}, &handle_, &numbers);
  if (lastResult_ != link::kLinkOk) return lastResult_;
  open_ = true;
  indexNumber_ = numbers.empty() ? 1 : numbers[0];
  indexName_ = index;
  std::vector<link::FieldDescriptor> fields;
  lastResult_ = link::fieldList(window, handle_, &fields);
  if (lastResult_ != link::kLinkOk) {
    close(window);
    return lastResult_;
  }
  layout_ = layoutOf(kind, fields);
  return link::kLinkOk;
}

std::uint16_t CDealDBF::open(link::HWND window, int kind, const std::string& indexName) {
  const TableKind k = tableKind(kind);
  outputFile = false;
  return openNamed(window, k.kind, k.table, indexName.empty() ? k.defaultIndex : indexName);
}

void CDealDBF::viewOf(const CDealDBF& open) {
  layout_ = open.layout_;
  handle_ = open.handle_;
  indexNumber_ = open.indexNumber_;
  indexName_ = open.indexName_;
  open_ = open.open_;
  view_ = true;
  outputFile = false;
}

std::uint16_t CDealDBF::close(link::HWND window) {
  if (view_) return link::kLinkOk;
  if (!open_) return link::kLinkOk;
  lastResult_ = link::closeTable(window, &handle_);
  open_ = false;
  return lastResult_;
}

int CDealDBF::read(link::HWND window, const std::vector<KeyRange>& ranges,
                   std::size_t visitLimit) {
  if (!open_) return -1;
  const bool examination = layout_.examination;
  std::map<VisitKey, std::size_t> seen;  // key -> index in `visits`
  VisitKey lastKey{};     // the key of the record placed last
  std::size_t lastAt = 0; // and the index of its visit
  const std::size_t firstNew = visits.size();
  bool limitReached = false;
  for (const auto& range : ranges) {
    if (limitReached) break;
    link::ReadRecordsRequest request;
    request.index = indexNumber_;
    request.keyArea = indexKey(range.low, layout_);
    request.keyArea.resize(link::kKeyAreaSize, '\0');
    if (range.low == range.high) {
      request.matchLength = static_cast<std::uint16_t>(layout_.keyLength());
    } else if (range.low.patient == range.high.patient) {
      request.matchLength = static_cast<std::uint16_t>(layout_.didnumLength);
    }
    request.maxRecords = static_cast<std::uint16_t>(kReadBatch);
    request.fields = layout_.fields;
    request.continuation = 0;
    for (bool more = true; more;) {
      link::ReadRecordsReply reply;
      lastResult_ = link::readRecords(window, handle_, request, &reply);
      if (lastResult_ != link::kLinkOk) return -1;
      for (const auto& image : reply.records) {
        CDealRecord record;
        if (!decodeRecordImage(layout_, image.data, image.recno, &record)) continue;
        const VisitKey key{record.patient, record.visit};
        if (range.high < key) {
          more = false;
          break;
        }
        if (key < range.low) continue;
        const std::string_view asRead =
            std::string_view(image.data).substr(0, layout_.recordLength);
        // The records of a visit arrive one after another, so the visit of the previous
        // record is tried before the look-up.
        if (!seen.empty() && key == lastKey) {
          placeRecord(examination, std::move(record), &visits[lastAt]);
          visits[lastAt].imagesAsRead.append(asRead);
          continue;
        }
        auto it = seen.find(key);
        if (it == seen.end()) {
          if (visitLimit != 0 && seen.size() >= visitLimit) {
            limitReached = true;
            more = false;
            break;
          }
          it = seen.emplace(key, visits.size()).first;
          visits.emplace_back();
        }
        lastKey = key;
        lastAt = it->second;
        placeRecord(examination, std::move(record), &visits[lastAt]);
        visits[lastAt].imagesAsRead.append(asRead);
      }
      if (reply.records.size() < kReadBatch) more = false;
      if (more) request.continuation = reply.records.back().recno;
    }
  }
  for (std::size_t i = firstNew; i < visits.size(); ++i) {
    decodeVisit(layout_, &visits[i]);
    if (visitHook) visitHook(*this, visits[i]);
  }
  return static_cast<int>(visits.size() - firstNew);
}

int CDealDBF::writeVisit(link::HWND window, COneVisit* visit) {
  auto fail = [&] {
    trace("DBF書込みエラー", "%s", "来院のDBFへの書き出しを中止します。");
    return -1;
  };
  if (!open_) return fail();
  PackedVisit packed;
  if (packVisit(layout_, *visit, outputFile, &packed) != 0) return -1;
  std::vector<std::string> images;
  for (const auto& r : packed.records) {
    auto image = encodeRecordImage(layout_, r);
    if (!image) return -1;
    images.push_back(std::move(*image));
  }
  // A copy into an output table (a new table of this object's own) appends record by
  // record: nobody else writes there, and the visit's own records stay those of the table
  // it was read from.
  if (outputFile) {
    for (std::size_t i = 0; i < packed.records.size(); ++i) {
      const CDealRecord& r = packed.records[i];
      std::uint32_t written = 0;
      lastResult_ = link::writeRecord(window, handle_, indexNumber_, 0, link::kWriteAppend,
                                      layout_.fields, images[i], &written);
      if (lastResult_ != link::kLinkOk) return fail();
      if (r.category == kRecordHistory || r.category == kRecordTagPoolHistory) {
        lastResult_ = link::writeRecord(window, handle_, indexNumber_, written,
                                        link::kWriteDelete, layout_.fields, images[i], nullptr);
        if (lastResult_ != link::kLinkOk) return fail();
      }
    }
    return 0;
  }

  // In its own table the whole visit goes as one group, which the server applies only
  // while the visit's records are still those it was read with: a visit another client
  // changed in the meantime is refused whole (kGroupChanged) instead of being overwritten.
  // A history record that reuses a record number is written as a deletion carrying its
  // image; one beyond the numbers the visit had is appended deleted, in the same group.
  std::vector<link::GroupWrite> writes;
  for (std::size_t i = 0; i < packed.records.size(); ++i) {
    const CDealRecord& r = packed.records[i];
    const bool history = r.category == kRecordHistory || r.category == kRecordTagPoolHistory;
    link::GroupWrite w;
    if (r.recno == 0) {
      w.mode = history ? link::kWriteAppendDeleted : std::uint16_t{link::kWriteAppend};
    } else {
      w.mode = history ? link::kWriteDelete : link::kWriteRecord;
    }
    w.recno = r.recno;
    w.image = images[i];
    writes.push_back(std::move(w));
  }
  if (!packed.surplus.empty()) {
    CDealRecord blank;
    blank.patient = visit->patient;
    blank.visit = visit->visit;
    const auto image = encodeRecordImage(layout_, blank);
    for (std::uint32_t recno : packed.surplus) {
      link::GroupWrite d;
      d.mode = link::kWriteDelete;
      d.recno = recno;
      d.image = image.value_or(std::string(layout_.recordLength, '\0'));
      writes.push_back(std::move(d));
    }
  }
  link::GroupExpectation expected;
  expected.key = indexKey(visit->key(), layout_);
  expected.keyRecnos = visit->recnos;
  const std::size_t length = layout_.recordLength;
  if (visit->imagesAsRead.size() == visit->recnos.size() * length) {
    expected.recnos = visit->recnos;
    for (std::size_t i = 0; i < visit->recnos.size(); ++i) {
      expected.images.push_back(visit->imagesAsRead.substr(i * length, length));
    }
  }
  std::vector<std::uint32_t> numbers;
  lastResult_ = link::writeGroup(window, handle_, indexNumber_, writes, expected, &numbers);
  if (lastResult_ == link::kGroupChanged) {
    trace("DBF書込みエラー", "%s (%s)", kVisitChangedText, keyString(visit->key()).c_str());
    return -1;
  }
  if (lastResult_ != link::kLinkOk) return fail();
  // The packed records are the group's first writes, in order: an append's number is in
  // the reply.
  for (std::size_t i = 0; i < packed.records.size() && i < numbers.size(); ++i) {
    if (packed.records[i].recno == 0) packed.records[i].recno = numbers[i];
  }
  // The visit now occupies the live records just written; a later write of it reuses their
  // numbers in the same places and expects their images.
  std::vector<CDealRecord> live;
  std::vector<std::size_t> liveAt;
  for (std::size_t i = 0; i < packed.records.size(); ++i) {
    auto& r = packed.records[i];
    if (r.category == kRecordPackets || r.category == kRecordTagPool) {
      live.push_back(std::move(r));
      liveAt.push_back(i);
    }
  }
  visit->recnos.clear();
  visit->imagesAsRead.clear();
  for (std::size_t k = live.size(); k-- > 0;) {
    visit->recnos.push_back(live[k].recno);
    visit->imagesAsRead += images[liveAt[k]];
  }
  visit->records = std::move(live);
  return 0;
}

std::uint16_t createVisitTable(link::HWND window, int kind, const std::string& table,
                               const std::string& index,
                               const std::vector<link::FieldDescriptor>& fields) {
  // A name the link would cut makes a file of another name: refused before anything is made.
  if (table.size() > link::kNameSize || index.size() > link::kNameSize) return kNameRefused;
  const TableKind k = tableKind(kind);
  std::uint16_t rc = link::createTable(window, table, fields);
  if (rc != link::kLinkOk) return rc;
  std::vector<link::FieldDescriptor> keyFields;
  for (const char* name : {k.patientField, k.visitField}) {
    for (const auto& f : fields) {
      if (text::equalsNoCase(f.name, name)) {
        keyFields.push_back(f);
        break;
      }
    }
  }
  return link::createIndex(window, table, index, keyFields);
}

std::uint16_t CDealDBF::createOutput(link::HWND window, int kind, const std::string& table,
                                     const std::string& index,
                                     const std::vector<link::FieldDescriptor>& fields) {
  lastResult_ = createVisitTable(window, kind, table, index, fields);
  if (lastResult_ != link::kLinkOk) return lastResult_;
  const std::uint16_t rc = openNamed(window, tableKind(kind).kind, table, index);
  outputFile = rc == link::kLinkOk;
  return rc;
}

}  // namespace qor::record
