// The master-data server's automation classes: the server object registered as
// "KORIN32.QOROLEDBMAIN", the data source it opens, the medicine table of that source and
// the record found in it. Each class declares its members as a table whose positions are the
// dispatch ids the unit conversion calls; the positions it does not use hold placeholders
// that do nothing.
//
//   server   1 OpenDataSource(name) -> source ("QorKorinVerKusuri")
//            2 SeekCount (get): lookups (Seek) served by this process so far
//   source   5 OpenTable(name) -> table (e.g. "kusuri.dbf", read with its .NDX index)
//   table   13 Prepare()            opens the table through the link
//           15 Status() -> short    0 after a Seek that found its medicine, else -1
//           16 GetRecord(0) -> record
//           25 Seek(short kind, long code, short sequence, short mode) -> short status
//   record   9 Factor (get, double), 12 Flags (get, long)
//
// The classes hold no knowledge of how they are hosted: the library that carries them
// provides the module they count themselves in (masterDataModule).
#pragma once

#include "platform/automation/com.h"
#include "platform/automation/member_table.h"

namespace qor::master {

inline constexpr const char* kMasterDataProgId = "KORIN32.QOROLEDBMAIN.1";
inline constexpr const char* kMasterDataIndependentProgId = "KORIN32.QOROLEDBMAIN";
inline constexpr const char* kMedicineSourceName = "QorKorinVerKusuri";
// {5B1D2A60-7C3E-4F1A-9E21-3D0C8B6A4F11}
inline constexpr com::CLSID kMasterDataClsid{
    0x5B1D2A60, 0x7C3E, 0x4F1A, {0x9E, 0x21, 0x3D, 0x0C, 0x8B, 0x6A, 0x4F, 0x11}};

// The window class of the master-data server's own link to the table server.
inline constexpr const char* kMasterDataLinkClass = "QorMasterDataWindClass";

// The module that counts the live objects of these classes (defined by the host).
com::Module& masterDataModule();

// Creates a server object (the class factory's work).
HRESULT createMasterData(com::IUnknown* outer, const com::IID& iid, void** object);

}  // namespace qor::master
