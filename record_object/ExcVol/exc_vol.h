// Quantities in billing units: an element's stored quantity converted with the factor of its
// medicine, asked of the master-data server "KORIN32.QOROLEDBMAIN" once per medicine and kept
// in a cache of 500 entries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "record_object/packet.h"

namespace qor::record {

// The master-data server's ProgID and the texts of the conversion (UTF-8).
inline constexpr const char* kMasterDataProgId = "KORIN32.QOROLEDBMAIN";
inline constexpr const char* kMedicineSource = "QorKorinVerKusuri";
inline constexpr const char* kMedicineTable = "kusuri.dbf";
inline constexpr const char* kMasterNotRegisteredUtf8 =
    "VISTORE.DLL(ExcVol-GetKansanKeisu()):KORIN32.DLLのコールに失敗しました。"
    "KORIN32.DLLが正しくレジストリ登録されているか確認してください。";
inline constexpr const char* kFactorNotFoundUtf8 =
    "VISTORE.DLL(ExcVol-GetKansanKeisu()):換算係数の取得に失敗しました。\n"
    "薬小マスタに以下の薬剤が登録されているか確認してください。\n"
    "この薬剤の情報:ID3=%d,NCODE=%d,SEQ=%d";

class CExcVol {
 public:
  static constexpr std::size_t kCacheSize = 500;

  // One medicine's conversion: flag 1 rounds the product up to a whole number, 0 does not.
  struct Factor {
    std::uint16_t roundUp = 0;
    float factor = 1.0f;
  };

  // Forgets every cached factor (a successful CreateRowset, CloseDbf).
  void clear();

  // The quantity of the element packet `p` in billing units (the caller answers 0 when
  // there is no current element):
  //   kind 71: bits 0-1 of byte 6; kinds 120, 194, 197-200: 0;
  //   other kinds of classes 1 and 2 with a sequence byte (byte 12) that is not 0: the
  //   quantity converted with the factor of (kind, code, sequence); anything else: the
  //   stored quantity.
  // A medicine the master does not know (or a master that cannot be reached) is cached with
  // factor 1, so it is asked once until clear().
  float GetVolTanniHosei(const Packet& p);

  // The number of cached medicines.
  std::size_t cachedCount() const { return used_; }

  // Asks the master-data server for the factor of one medicine; nullopt when it gives none
  // (the registration message is shown when the server is not registered or cannot be
  // created). Every object obtained is released before it returns.
  static std::optional<Factor> askMaster(std::uint8_t kind, std::uint16_t code,
                                         std::uint8_t sequence);

 private:
  struct Entry {
    std::uint8_t kind = 0;  // 0: free
    std::uint16_t code = 0;
    std::uint8_t sequence = 0;
    Factor factor;
  };
  const Entry* find(std::uint8_t kind, std::uint16_t code, std::uint8_t sequence) const;

  std::array<Entry, kCacheSize> cache_{};
  std::size_t used_ = 0;
};

}  // namespace qor::record
