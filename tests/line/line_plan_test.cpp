// What the line refuses to play, and how it reads the addresses it accepts.
#include "linesim/line/line_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A configuration the line can play in each station mode.
Config playable(const std::string& protocol) {
  // Every station section is filled, whatever the protocol, so a test picks the mode with
  // `protocol` alone and a table row needs to spoil just the field it is about.
  Config c;
  c.Protocol = protocol;
  c.S7.Host = "127.0.0.1";
  c.S7.Port = 1102;
  c.S7.DB = 1;
  // The barcode field takes bytes 2-21, starting right behind the trigger bytes. Starting at 1
  // would overlap them, as one of the refusal rows shows.
  c.S7.StringAddr = 2;
  c.S7.StringMaxLength = 20;
  c.Modbus.Host = "127.0.0.1";
  c.Modbus.Port = 1502;
  c.Modbus.TriggerFunCode = 3;
  c.Modbus.TriggerValue = 1;
  c.Modbus.StringAddr = 10;
  c.Modbus.StringFunCode = 3;
  c.Scanner.Host = "localhost";
  c.Scanner.Port = 1502;
  c.Scanner.TriggerFunCode = 1;
  c.Scanner.ScannerHost = "127.0.0.1";
  c.Scanner.ScannerPort = 2001;
  // The line's barcodes look like B0000000001: 11 characters, capitals and digits, so this pattern
  // accepts them. A digits-only pattern fails on the leading B.
  c.Scanner.BarcodeRegex = "^[A-Z0-9]{6,20}$";
  c.Scanner.EnableCamera = true;
  c.Camera.CameraHost = "127.0.0.1";
  c.Camera.CameraPort = 2002;
  c.Camera.WatchDirBase = "./camera";
  c.WMS.APIURL = "http://127.0.0.1:8090/api/report";
  // Defaults go in before a test makes its change. A row's empty directory or port 70000 therefore
  // reaches planLine as written, with no default put in its place.
  applyConfigDefaults(c);
  return c;
}

// Each row turns a playable configuration into one that must be refused, and the whole message is
// compared, so rewording an error in planLine means changing its row here too.
TEST(LinePlan, RefusesWhatItCannotPlay) {
  struct Case {
    std::string protocol;
    std::function<void(Config&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"s7", [](Config& c) { c.S7.Host = "10.0.0.5"; },
       "s7.host \"10.0.0.5\" is not a loopback address: the line plays its devices on this machine only "
       "(127.0.0.1, localhost)"},
      {"s7", [](Config& c) { c.S7.TriggerBit = 8; }, "s7.trigger_bit 8 is outside 0-7: the trigger never reads true"},
      {"s7", [](Config& c) { c.S7.StringMaxLength = 8; },
       "s7.string_max_length 8 is shorter than the line's barcodes (11 bytes)"},
      {"s7", [](Config& c) { c.S7.StringAddr = 1; }, "s7.string_addr 1 with 20 bytes overlaps the trigger bytes at 0"},
      {"modbus", [](Config& c) { c.Modbus.Port = 70000; }, "modbus.port 70000 is outside 1-65535"},
      {"modbus", [](Config& c) { c.Modbus.TriggerFunCode = 5; },
       "modbus.trigger_fun_code 5 is not 1, 2, 3 or 4: the station cannot read the trigger"},
      {"modbus", [](Config& c) { c.Modbus.TriggerAddr = 12; },
       "modbus.trigger_addr 12 lies inside the barcode registers 10-59"},
      {"scanner", [](Config& c) { c.Scanner.ScannerHost = "scanner.example"; },
       "scanner.scanner_host \"scanner.example\" is not a loopback address: the line plays its devices on this "
       "machine only (127.0.0.1, localhost)"},
      {"scanner", [](Config& c) { c.Scanner.BarcodeRegex = "^\\d+$"; },
       "scanner.barcode_regex \"^\\d+$\" rejects the line's barcodes such as B0000000001"},
      {"scanner", [](Config& c) { c.Camera.CameraHost = "::1"; },
       "camera.camera_host \"::1\": the simulated devices listen on IPv4 only; use 127.0.0.1"},
      {"scanner", [](Config& c) { c.Camera.WatchDirBase = ""; }, "camera.watch_dir_base is empty: no picture is found"},
      {"s7", [](Config& c) { c.S7.AckByte = 1; }, "s7.ack_byte 1 overlaps the trigger bytes at 0"},
      {"s7", [](Config& c) { c.S7.BoxCounterByte = 21; }, "s7.box_counter_byte 21 overlaps the barcode bytes 2-21"},
      {"modbus", [](Config& c) { c.Modbus.AckRegister = 12; },
       "modbus.ack_register 12 lies inside the barcode registers 10-59"},
      {"scanner",
       [](Config& c) {
         // Both registers are set because the clash exists only between them. The message names
         // the counter, so the ack register's own address has to be acceptable for this row to
         // work.
         c.Scanner.AckRegister = 5;
         c.Scanner.BoxCounterRegister = 5;
       },
       "scanner.box_counter_register 5 is the ack register"},
      {"s7", [](Config& c) { c.WMS.APIURL = "https://127.0.0.1/report"; },
       "wms.api_url \"https://127.0.0.1/report\": the simulated WMS speaks plain http only"},
      {"s7", [](Config& c) { c.WMS.APIURL = "http://user:pw@192.168.0.9:8090/report"; },
       "wms.api_url host \"192.168.0.9\" is not a loopback address: the line plays its devices on this machine "
       "only (127.0.0.1, localhost)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh configuration for each row keeps one row's damage out of the next.
    Config config = playable(c.protocol);
    c.change(config);
    auto plan = linesim::planLine(config);
    // error() may be read only when there is no plan, so this check has to be fatal. It also ends
    // the test at the first row that is wrongly accepted.
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message, c.message);
  }
}

TEST(LinePlan, ReadsTheStationsAddresses) {
  Config config = playable("scanner");
  // Covers a scheme in capitals and a bracketed IPv6 host. The brackets are dropped from the
  // result, leaving host ::1 and port 9000. The WMS may use ::1, while the camera host above may
  // not.
  config.WMS.APIURL = "HTTP://[::1]:9000/r";
  config.Scanner.AckRegister = 5;
  config.Scanner.AckFunCode = 3;  // the station writes with 6 instead
  config.Scanner.BoxCounterRegister = 6;
  auto plan = linesim::planLine(config);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(plan->ackAt, 5u);
  EXPECT_EQ(plan->ackFunction, 6);
  EXPECT_EQ(plan->counterAt, 6u);
  EXPECT_EQ(plan->station, linesim::LinePlan::Station::Scanner);
  EXPECT_EQ(plan->trigger.host, "127.0.0.1");  // localhost
  // No poll interval was set, so this is the scanner station's default; the S7 station below gets
  // 1000.
  EXPECT_EQ(plan->poll.count(), 500);
  EXPECT_EQ(plan->wmsHost, "::1");
  EXPECT_EQ(plan->wmsPort, 9000);
  EXPECT_EQ(plan->subdir, "images");  // no watch key: any sub-directory is watched
  EXPECT_EQ(plan->fileWait.count(), 5);

  // A protocol the service does not know runs its S7 station; so does the line.
  config = playable("Modbus");
  // Protocol names are matched with their case: "Modbus" is not "modbus" and falls through to S7.
  plan = linesim::planLine(config);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(plan->station, linesim::LinePlan::Station::S7);
  EXPECT_EQ(plan->poll.count(), 1000);
  EXPECT_FALSE(plan->ackAt.has_value());  // no handshake unless set
}

}  // namespace
