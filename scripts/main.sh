#!/usr/bin/env bash
# Sets everything up and runs the main job on the bundled sample data: builds, registers the
# provider library, makes a small clinic database (the disease table and the disease master,
# imported from CSV through the table server, an oledb.ini naming their indexes, and the
# clinical tables with packed visits from the fixture generator), and runs a few telling
# queries through the SQL shell `rowgate`, which reaches the tables only through the provider.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_TESTS=OFF >/dev/null
cmake --build build/release

bin=$PWD/build/release/bin
samples=$PWD/samples
work=$(mktemp -d /tmp/qor-sample-XXXXXX)
export QOR_RUNTIME_DIR="$work/run"
# The table server's settings file (the data directory the tools record) stays with the run.
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$work/data"
trap '"$bin/tabur-admin" stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

echo "== register the provider library"
"$bin/regsvr" "$bin/librowgate.so"
"$bin/regsvr" "$bin/libqorutilcom.so"

# The link keeps its log (dbg.txt) and the provider reads oledb.ini in the current
# directory: both live with the run's data.
cd "$work"
admin() { "$bin/tabur-admin" --data "$work/data" "$@"; }

echo "== make the sample database"
admin import BYOUMEI.DBF "$samples/byoumei.csv" \
  --fields "BY_ID:B:1,BY_NCODE:I:2,BY_NAME:C:40,BY_KANA:C:40" \
  --index BYID.NDX:BY_ID+BY_NCODE --index BYNAME.NDX:BY_KANA
admin import BY_MASTE.DBF "$samples/by_maste.csv" \
  --fields "BY_ID:B:1,BY_NCODE:I:2,BY_NAME:C:40,BY_KANA:C:40" \
  --index BMID.NDX:BY_ID+BY_NCODE
printf '[BYOUMEI]\r\nNdx1=BYID.NDX\r\nNdx2=BYNAME.NDX\r\n[BY_MASTE]\r\nNdx1=BMID.NDX\r\n' > oledb.ini
admin check BYOUMEI.DBF --index BYID.NDX --index BYNAME.NDX
admin check BY_MASTE.DBF --index BMID.NDX
echo "== the clinical tables: packed visits written through the record encoder"
"$bin/clinic-fixture" --data "$work/data" --visits 200 --seed 1
for t in DEAL:DNUM SETMENU:SNUM TAGDIC:TNUM HDEAL:HNUM MKENSA:MKENSA; do
  admin check "${t%%:*}.DBF" --index "${t##*:}.NDX"
done

rowgate() { "$bin/rowgate" --data "$work/data" "$@"; }

echo "== the disease-name lookup of one code"
rowgate -c "select by_name from byoumei__dbf where by_id=0x12 and by_ncode=345"
echo "== a code only the master knows"
rowgate -c "select by_name from byoumei__dbf where by_id=0x12 and by_ncode=13" \
        -c "select by_name from by_maste__dbf where by_id=0x12 and by_ncode=13"
echo "== a kind's diseases in number order, as CSV"
rowgate --format csv -c "select by_ncode, by_name, by_kana from by_maste__dbf where by_id=0x03 order by by_ncode"
echo "== the clinic's diseases beside the master's names, as JSON"
rowgate --format json -c "select byoumei__dbf.by_ncode, byoumei__dbf.by_name, by_maste__dbf.by_name from byoumei__dbf inner join by_maste__dbf on byoumei__dbf.by_ncode = by_maste__dbf.by_ncode where byoumei__dbf.by_id=0x12"
echo "== the fields of the disease table"
rowgate -c "desc byoumei__dbf"
echo "== writes: a disease added to the clinic's table, its reading changed, the indexes checked"
rowgate -c 'insert into BYOUMEI.DBF (BY_ID, BY_NCODE, BY_NAME, BY_KANA) values ("0x12", 21, "急性扁桃炎", "ｷｭｳｾｲ")' \
        -c 'update BYOUMEI.DBF set BY_KANA = "ｷｭｳｾｲﾍﾝﾄｳｴﾝ" where by_id = 0x12 and by_ncode = 21' \
        -c "select by_ncode, by_name, by_kana from byoumei__dbf where by_id=0x12 order by by_ncode"
admin check BYOUMEI.DBF --index BYID.NDX --index BYNAME.NDX

echo "== the coding utilities through automation: a unit name in both modes, decoded codes, and"
echo "   the disease names of 0x12/345 (the clinic's table) and 0x12/13 (only the master)"
QOR_DATA_DIR="$work/data" "$bin/autocall" QorUtilCom.QorUtil \
  'QORGetTanniChar(1, 16)' 'HalvoMode=1' 'QORGetTanniChar(1, 16)' 'HalvoMode=0' \
  'DecodeVisit("0x39E700", "")' 'Decode("PERSON", "PSEX", "0x01", "")' \
  'Decode("COMEH", "CTIME", "0x0D05", "h:mm (am/pm)")' \
  'GetBY_NAME("0x120159", "")' 'GetBY_NAME("0x12000D", "")'

echo "== the record object Vistore through automation (autocall, one line per expression):"
echo "   patient 10001's visits, a walk of the first three with each element's kind, code,"
echo "   quantity and quantity in billing units (the medicine master's factors), a tag text,"
echo "   and a quantity changed and stored: the prescription is kept as superseded (change"
echo "   flag 1) when it carries input fields, and its replacement (flag 2) holds the change"
"$bin/regsvr" "$bin/libvistore.so"
# The medicine master runs in a process of its own, started on demand by the automation runtime.
"$bin/regsvr" "$bin/master-data"
deal() { QOR_DATA_DIR="$work/data" "$bin/autocall" QorDealObjectDll.Document 'dbfName=1' 'CreateRowset("DNUM.NDX")' "$@"; }
patient='0x00002711000000-0x00002711ffffff'
echo "visits: $(deal "ReadFromDB(\"$patient\")" | sed -n 3p)"
walk=()
for _ in $(seq 1 60); do walk+=('iVisit' 'vxKind' 'id' 'ncode' 'vol' 'GetVolTanniHosei()' 'MoveNext()'); done
echo "visit  kind  code  quantity  billing"
deal "ReadFromDB2(\"$patient\", 3)" 'MoveTop()' "${walk[@]}" | tail -n +5 | paste - - - - - - - |
  awk -F'\t' '$2 == 1 && $3 != 194 { printf "%5s  %4s  %4s  %8s  %7s\n", $1, $3, $4, $5, $6 } $7 == 0 { exit }'
echo "a tag text: $(deal "ReadFromDB(\"$patient\")" 'GetTagStrFromPool(0)' | sed -n 4p)"
read -r p v code before stored <<<"$(deal "ReadFromDB(\"$patient\")" 'NextCltVisit()' 'didnum' \
  'dvisit' 'ncode' 'vol' 'vol=12.5' 'StoreToDB("", "")' | sed -n '5,8p;10p' | paste -sd' ')"
key=$(printf '0x%08x%06x' "$p" "$v")
echo "element $code of visit $key: quantity $before -> 12.5, StoreToDB: $stored"
walk=()
for _ in $(seq 1 40); do walk+=('shohouNo' 'changeFlag' 'motoShohou' 'ncode' 'vol' 'MoveNext()'); done
echo "read back: prescription, change flag, source prescription, code, quantity"
deal "ReadFromDB(\"$key\")" 'expandDO=0' "${walk[@]}" | tail -n +5 | paste - - - - - - |
  awk -F'\t' -v code="$code" '$4 == code { print "  " $1, $2, $3, $4, $5 } $6 == 0 { exit }'
admin check DEAL.DBF --index DNUM.NDX

echo "== the clinical tables as rows through the provider: a patient's elements (one row per"
echo "   element, from the record object), an examination item, a tag, the packets of a record"
rowgate -c "select didnum, dvisit, shohouNo, id, ncode, vol, nomistring from deal__dbf where didnum = 10001 limit 1, 12"
rowgate -c "select didnum, dvisit, kdata, kdata_tag, kdata_val from MKENSA__DBF where didnum = 10002 limit 1, 3"
rowgate -c "select tag_no, tag_data, shozoku_key from TAGDIC__DBF where tag_no = 196 limit 1, 3"
rowgate -c "select * from DEALROW__DBF where didnum = 10001 limit 1, 2"
echo "== a quantity changed through SQL: the superseded prescription (change flag 1) and its"
echo "   replacement (flag 2) read back; the same UPDATE once more changes only the prescription"
echo "   in force and leaves the superseded one alone; the indexes checked"
read -r upd_code <<<"$(rowgate --format csv -c "select ncode from deal__dbf where didnum = 10003 and id = 33 limit 1, 1" | sed -n 2p)"
rowgate -c "update deal.dbf set vol = 2.5 where didnum = 10003 and ncode = $upd_code" \
        -c "select didnum, dvisit, shohouNo, changeFlag, ncode, vol from deal__dbf where didnum = 10003 and ncode = $upd_code"
rowgate -c "update deal.dbf set vol = 2.5 where didnum = 10003 and ncode = $upd_code" \
        -c "select didnum, dvisit, shohouNo, changeFlag, ncode, vol from deal__dbf where didnum = 10003 and ncode = $upd_code"
admin check DEAL.DBF --index DNUM.NDX

echo "== the chart program's stand-in (window 1 of line 8) and the bridge VXHlp: the loaded"
echo "   patient's number read through the bridge by a program in another process"
"$bin/regsvr" "$bin/libvxhlp.so"
coproc chart { exec "$bin/chart-program" --line 8 --windows 1,2; }
read -r ready <&"${chart[0]}"; echo "chart-program: $ready"
echo "load 1 4711" >&"${chart[1]}"; read -r ack <&"${chart[0]}"; echo "chart-program: $ack"
"$bin/autocall" VXHlp.VXHlp 'InitVxHlpReadOnly("KW832_VX_1")' 'Pidnum' 'ReleaseReadOnlyLink()'
echo "== the patient's person and address records through the bridge's record classes (tag texts)"
"$bin/autocall" VXHlp.VXHlp 'InitVxHlpReadOnly("KW832_VX_1")' 'GetPerson().GetInfo()' \
  'GetPerson().PName' 'GetAddress().GetInfo()' 'GetAddress().AJushomoji' 'GetAddress().ANum' \
  'ReleaseReadOnlyLink()'

echo "== the tray companion Tolvar beside the chart program (headless here, with the recording"
echo "   browser): a patient loaded in window 1 opens the patient's page, and a header update"
echo "   appends the patient to the shared new-patient file and is answered as completed"
tolvar_dir="$work/tolvar"
mkdir -p "$tolvar_dir/shared"
cp "$bin/tolvar" "$tolvar_dir/"   # its settings, log and local file live beside the program
printf '[Tolvar]\r\nURL=http://clinic.example/bin/search?p=\r\nremoteCSVfile=%s\r\n' \
  "$tolvar_dir/shared/newPatients.csv" > "$tolvar_dir/Tolvar.ini"
"$bin/regsvr" "$bin/web-browser"
export QOR_BROWSER_RECORD="$work/browser.txt"
env -u DISPLAY -u WAYLAND_DISPLAY "$tolvar_dir/tolvar" /d 2>/dev/null &
tolvar_pid=$!
# Status events are pulsed: a load is seen only once Tolvar waits on them, so it is sent
# again until the browser shows the page (500 ms after the browser is placed).
shown() { grep -q "Visible 1" "$QOR_BROWSER_RECORD" 2>/dev/null; }
for _ in $(seq 1 20); do
  echo "load 1 1001" >&"${chart[1]}"; read -r ack <&"${chart[0]}"
  for _ in $(seq 1 20); do shown && break 2; sleep 0.1; done
done
echo "chart-program: $ack"
echo "the browser's record:"; sed 's/^/  /' "$QOR_BROWSER_RECORD"
echo "header 1" >&"${chart[1]}"; read -r ack <&"${chart[0]}"; read -r done_ <&"${chart[0]}"
echo "chart-program: $ack; $done_"
echo "the shared new-patient file (Shift-JIS, shown in UTF-8):"
iconv -f CP932 -t UTF-8 "$tolvar_dir/shared/newPatients.csv" | tr -d '\r' | sed 's/^/  /'
echo "Tolvar.log:"; tr -d '\r' < "$tolvar_dir/Tolvar.log" | sed 's/^/  /'
kill -TERM "$tolvar_pid"; wait "$tolvar_pid" || true
unset QOR_BROWSER_RECORD
echo "quit" >&"${chart[1]}"; wait "$chart_PID" 2>/dev/null || true
