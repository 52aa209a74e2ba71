// The export buffer (element rows and packet rows), the date texts of GetDCONTInfoEx and the
// enumeration of the loaded tag pools.
#include <cstdio>

#include "record_object/deal_document.h"

namespace qor::record {

namespace {

struct GroupFlags {
  bool order = false;
  bool executed = false;
  bool superseded = false;  // a header of subtype 6 or 9
};

// Looks only at header elements and their byte 1: 4 marks an order, 5 an execution, 6 or 9
// supersession, so one group can carry several flags at once.
GroupFlags flagsOf(const COneShoho& g) {
  GroupFlags f;
  for (const auto& e : g.elements) {
    if (e.kind() != kKindHeader) continue;
    switch (e.bytes[1]) {
      case 4:
        f.order = true;
        break;
      case 5:
        f.executed = true;
        break;
      case 6:
      case 9:
        f.superseded = true;
        break;
      default:
        break;
    }
  }
  return f;
}

// Writes the most significant byte first: 0x01020304 becomes 01 02 03 04.
void putBig(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// One row holds the element's first kPacketSize bytes, then patient and visit as four big-endian
// bytes each, then h, then every byte of x; exportRows adds the trailing bytes.
void appendRow(std::vector<std::uint8_t>& out, const CDealElement& e) {
  out.insert(out.end(), e.bytes.begin(), e.bytes.begin() + kPacketSize);
  putBig(out, e.patient);
  putBig(out, e.visit);
  out.push_back(e.h);
  out.insert(out.end(), e.x.begin(), e.x.end());
}

std::string dateText(const VisitDate& d) {
  char text[48];
  std::snprintf(text, sizeof text, "%d/%d/%d", d.year, d.month, d.day);
  return text;
}

}  // namespace

int DealDocument::exportRows(bool withFlags, int filter, int doType, int poolRows) {
  export_.clear();
  if (!rowset_) return 0;
  const int mode = expandDO_;
  expandDO_ = 0;
  int rows = 0;
  for (const auto& v : rowset_->visits) {
    for (const auto& g : v.groups) {
      const GroupFlags flags = flagsOf(g);
      // Superseded groups are always excluded; filter 0 also excludes groups ordered but not
      // executed, filter 1 executed groups, and any other filter adds nothing.
      bool excluded = flags.superseded;
      if (filter == 0 && flags.order && !flags.executed) excluded = true;
      if (filter == 1 && flags.executed) excluded = true;
      auto emit = [&](const CDealElement& e) {
        const bool pool = (e.x[0] & kTagPoolFlag) != 0;
        // With flags, exclusion only shows in the third flag byte, and poolRows picks the rows: 0
        // drops pool rows, 1 keeps only pool rows, other values keep both.
        if (withFlags) {
          if ((poolRows == 0 && pool) || (poolRows == 1 && !pool)) return;
        } else if (excluded) {
          return;
        }
        appendRow(export_, e);
        // Rows end in seven bytes (four flags, three zeros) with flags and in two zero bytes
        // without, so the row length depends on withFlags.
        if (withFlags) {
          export_.push_back(flags.order ? 1 : 0);
          export_.push_back(flags.executed ? 1 : 0);
          export_.push_back(excluded ? 1 : 0);
          export_.push_back(pool ? 1 : 0);
          export_.insert(export_.end(), 3, 0);
        } else {
          export_.insert(export_.end(), 2, 0);
        }
        ++rows;
      };
      for (std::size_t i = 0; i < g.elements.size(); ++i) {
        const CDealElement& e = g.elements[i];
        // Expanded copies come out only through the DO packet they follow, never on their own.
        if (e.kind() == kKindHeader || e.expanded) continue;
        // A DO packet of code 1 is never expanded: it stands for itself in every DO type.
        if (e.kind() != kKindDo || (doType != 1 && doType != 2) || isDoPacketType1(e.packet())) {
          emit(e);
          continue;
        }
        // DO type 2 gives the DO packet and then its copies, type 1 only the copies: the expanded
        // elements directly after it.
        if (doType == 2) emit(e);
        for (std::size_t k = i + 1; k < g.elements.size() && g.elements[k].expanded; ++k) {
          emit(g.elements[k]);
        }
      }
    }
  }
  expandDO_ = mode;
  return rows;
}

std::string DealDocument::dcontInfo(int type) {
  const CDealElement* e = current();
  // Only a full-size packet gives a text; no current element gives an empty string.
  if (e == nullptr || e->size != kPacketSize) return {};
  const auto& b = e->bytes;
  switch (type) {
    case 1: {
      if (b[0] != kKindDateJ) return {};
      // Bytes 4, 6, 5 from high to low: values 1, 2, 3 give 65536 + 512 + 3 = 66051.
      const std::uint32_t code = b[4] * 65536u + b[6] * 256u + b[5];
      return dateText(decodeVisitCode(code));
    }
    case 2: {
      if (b[0] != kKindDateTime) return {};
      return dateText(VisitDate{b[3] + 1900, b[4], b[5], 1});
    }
    case 3:
    case 4: {
      const std::uint32_t code12 = b[1] | (static_cast<std::uint32_t>(b[2]) << 8);
      if (b[0] != kKindDateK && (code12 == 1003 || code12 == 1004)) return {};
      // Type 3 takes the code from bytes 3 and 4, type 4 from bytes 5 and 6, with the high byte
      // second in both.
      const std::uint32_t code = type == 3 ? b[4] * 256u + b[3] : b[6] * 256u + b[5];
      return dateText(decodeVisitCode(code));
    }
    default:
      return {};
  }
}

// The pointers lead into the rowset's pool directory and hold only while that rowset and its pools
// are unchanged.
std::vector<const TagRecord*> DealDocument::poolRecords() const {
  std::vector<const TagRecord*> out;
  if (!rowset_) return out;
  for (const auto& entry : rowset_->pools.entries()) {
    for (const auto& r : entry.records) {
      if (!r.text.empty()) out.push_back(&r);
    }
  }
  return out;
}

}  // namespace qor::record
