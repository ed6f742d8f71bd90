// Configuration database: schema, parameters, opening and the upgrade by XML round trip, the
// change hooks' calls, and the upgrade's behaviour under failures and crashes.  Every test
// runs in a temporary directory of its own, which is the current directory (the database is
// "./config.db").

#include <ctype.h>
#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cfgdb/cfgdb.h"
#include "cfgdb/replace/cfgdb_replacement_private.h"
#include "cfgdb/cfgdb_rows_private.h"
#include "hooks_recorder.h"
#include "platform/platform.h"
#include "rowdb/rowdb_private.h"
#include "test_support.h"

using orvo_test::read_file;

namespace {

// ---- small helpers over the files of the current directory ----

std::vector<std::string> files_ending(const std::string &suffix) {
  std::vector<std::string> out;
  DIR *d = opendir(".");
  if (d == nullptr) return out;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() >= suffix.size() &&
        n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(n);
  }
  closedir(d);
  return out;
}

// Export files of upgrades: "-export.xml" matches the post-export files too, so filter.
std::vector<std::string> export_files() {
  std::vector<std::string> out;
  for (const std::string &n : files_ending("-export.xml"))
    if (n.find("-post-export.xml") == std::string::npos) out.push_back(n);
  return out;
}
std::vector<std::string> post_export_files() { return files_ending("-post-export.xml"); }

void remove_xml_files() {
  for (const std::string &n : files_ending(".xml")) unlink(n.c_str());
}

// Temporary files of the upgrade and the exports left in the current directory.
std::vector<std::string> temp_files() {
  std::vector<std::string> out;
  for (const std::string &n : files_ending(""))
    if (n.find(".tmp-") != std::string::npos) out.push_back(n);
  return out;
}

bool file_exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// ---- direct SQLite access, independent of the code under test ----

struct Sql {
  sqlite3 *db = nullptr;
  explicit Sql(const char *path = "config.db") { sqlite3_open(path, &db); }
  ~Sql() { sqlite3_close(db); }
  void exec(const std::string &sql) {
    char *err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // Every row of a query, each row's values joined with '|'.
  std::vector<std::string> rows(const std::string &sql) {
    std::vector<std::string> out;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string r;
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        if (i) r += '|';
        const unsigned char *t = sqlite3_column_text(st, i);
        r += t ? reinterpret_cast<const char *>(t) : "NULL";
      }
      out.push_back(r);
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string &sql) {
    std::vector<std::string> r = rows(sql);
    return r.empty() ? std::string("<none>") : r[0];
  }
};

// The tables of "config" in creation order, with their codes and row sizes.
struct ExpectedTable {
  const char *name;
  int code;
  uint32_t row_size;
};
const ExpectedTable kCreationOrder[] = {
    {"PARAM", 0, 208},
    {"STATE_TABLE", 1, 20},
    {"USER_CHANNEL_TYPE", 5, 20},
    {"USER_TRIGGER_TYPE", 6, 20},
    {"ROLE", 3, 232},
    {"COMPANY", 4, 112},
    {"USER", 2, 1248},
    {"LIFT", 8, 868},
    {"LIFT_GROUP", 10, 348},
    {"LIFT_GROUP_USER", 28, 24},
    {"LINES_CFG", 13, 4984},
    {"LINE_CFG", 15, 2600},
    {"CHECKING_CALL", 18, 436},
    {"ALARM_CALL", 19, 864},
    {"CHECKING_CALL_LAST", 30, 436},
    {"ALARM_CALL_LAST", 31, 864},
    {"OUTGOING_CALL", 23, 744},
    {"USER_LIFT", 9, 24},
    {"FS_STORAGE", 21, 738},
    {"PLAN", 22, 216},
    {"LIFT_TEL_NUM", 24, 340},
    {"SCHEDULER", 25, 240},
    {"TASK", 26, 1732},
    {"SMTP_CLIENT", 27, 528},
    {"SHAFT", 29, 436},
    {"LIFT_GROUP_PLAN", 33, 24},
    {"REPORT", 34, 8452},
    {"REPORT_EMAIL_DESTINATION", 35, 324},
    {"REPORT_USER_DESTINATION", 36, 24},
    {"ERROR_CALL", 38, 852},
};

const char *const kExportOrder[] = {"ALARM_CALL",
                                    "ALARM_CALL_LAST",
                                    "CHECKING_CALL",
                                    "CHECKING_CALL_LAST",
                                    "COMPANY",
                                    "ERROR_CALL",
                                    "FS_STORAGE",
                                    "LIFT",
                                    "LIFT_GROUP",
                                    "LIFT_GROUP_PLAN",
                                    "LIFT_GROUP_USER",
                                    "LIFT_TEL_NUM",
                                    "LINES_CFG",
                                    "LINE_CFG",
                                    "OUTGOING_CALL",
                                    "PARAM",
                                    "PLAN",
                                    "REPORT",
                                    "REPORT_EMAIL_DESTINATION",
                                    "REPORT_USER_DESTINATION",
                                    "ROLE",
                                    "SCHEDULER",
                                    "SHAFT",
                                    "SMTP_CLIENT",
                                    "STATE_TABLE",
                                    "TASK",
                                    "USER",
                                    "USER_CHANNEL_TYPE",
                                    "USER_LIFT",
                                    "USER_TRIGGER_TYPE",
                                    "sqlite_sequence"};

// The table names of an export file, in file order.
std::vector<std::string> xml_tables(const std::string &xml) {
  std::vector<std::string> out;
  const std::string key = "<KX4ServerTable name=\"";
  for (size_t p = xml.find(key); p != std::string::npos; p = xml.find(key, p + 1)) {
    size_t b = p + key.size();
    out.push_back(xml.substr(b, xml.find('"', b) - b));
  }
  return out;
}

// The version attribute of an export file's database element.
std::string xml_version(const std::string &xml) {
  const std::string key = "<KX4ServerDatabase version=\"";
  size_t p = xml.find(key);
  if (p == std::string::npos) return "<none>";
  p += key.size();
  return xml.substr(p, xml.find('"', p) - p);
}

// The (name, value) pairs of the PARAM element of an export file, in file order.
std::vector<std::string> xml_params(const std::string &xml) {
  std::vector<std::string> out;
  size_t start = xml.find("<KX4ServerTable name=\"PARAM\">");
  if (start == std::string::npos) return out;
  size_t end = xml.find("</KX4ServerTable>", start);
  std::string part = xml.substr(start, end - start);
  std::string name;
  std::istringstream in(part);
  std::string line;
  while (std::getline(in, line)) {
    auto value_of = [&](const char *col) -> const char * {
      std::string key = std::string("<KX4ServerColumn name=\"") + col + "\">";
      size_t p = line.find(key);
      if (p == std::string::npos) return nullptr;
      static std::string v;
      p += key.size();
      v = line.substr(p, line.find('<', p) - p);
      return v.c_str();
    };
    if (const char *v = value_of("name")) name = v;
    if (const char *v = value_of("value")) out.push_back(name + "=" + v);
  }
  return out;
}

// Every XML file of the directory ends with the end of the database.
void expect_xml_files_whole() {
  const std::string end = "</KX4ServerDatabase>\n";
  for (const std::string &n : files_ending(".xml")) {
    std::string xml = read_file(n);
    EXPECT_TRUE(xml.size() >= end.size() &&
                xml.compare(xml.size() - end.size(), end.size(), end) == 0)
        << n << " is cut: " << xml.size() << " bytes";
  }
}

void write_file_at(const std::string &path, const std::string &text) {
  ASSERT_TRUE(orvo_test::write_file(path, text)) << path;
}

// The name of an upgrade file ("export" or "post-export") of the second `t`.
std::string name_at(const char *kind, time_t t) {
  struct tm lt;
  localtime_r(&t, &lt);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &lt);
  return std::string("db-") + stamp + "-" + kind + ".xml";
}

// ---- fixture: a temporary directory as the current directory ----

class CfgdbTest : public orvo_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dir_ = dir().string();
    cfgdb_test_upgrade_fault(0, 0);
    hooks_reset();
  }
  void TearDown() override {
    cfgdb_close();
    cfgdb_test_upgrade_fault(0, 0);
    cfgdb_test_upgrade_hook(nullptr, nullptr);
    cfgdb_test_export_name_wait(10);
    TempDirTest::TearDown();
  }

  std::string dir_;
};

// A config.db of an older schema: PLAN without its last column, an extra table, a PARAM
// row the definitions do not know, a listen port of its own, rows with ids of their own
// and stored times.  `version` is the stored db_version text.
void make_old_database(const char *version) {
  Sql s;
  s.exec(
      "CREATE TABLE PARAM ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, name TEXT UNIQUE, value "
      "TEXT)");
  s.exec("INSERT INTO PARAM VALUES (3, 'db_version', '" + std::string(version) + "')");
  s.exec("INSERT INTO PARAM VALUES (4, 'listen_port', '7010')");
  s.exec("INSERT INTO PARAM VALUES (9, 'old_param', 'keep me')");
  s.exec(
      "CREATE TABLE PLAN ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, name TEXT, file_name TEXT, "
      "timestamp INTEGER)");
  s.exec("INSERT INTO PLAN VALUES (5, 'Ground floor', 'g.png', 1000)");
  s.exec("INSERT INTO PLAN VALUES (12, 'It''s roof & <attic>', 'r.png', 2000)");
  s.exec(
      "CREATE TABLE COMPANY ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, name TEXT, timestamp "
      "INTEGER)");
  s.exec("INSERT INTO COMPANY VALUES (7, 'Acme', 12345)");
  s.exec("CREATE TABLE OLD_STUFF ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, junk TEXT)");
  s.exec("INSERT INTO OLD_STUFF VALUES (1, 'gone after the upgrade')");
}

// The rows of make_old_database as every later open must find them.
void expect_old_rows_kept() {
  Sql s;
  EXPECT_EQ(
      s.rows("SELECT id, name, file_name, timestamp FROM PLAN ORDER BY id"),
      (std::vector<std::string>{"5|Ground floor|g.png|1000", "12|It's roof & <attic>|r.png|2000"}));
  EXPECT_EQ(s.one("SELECT id, name, timestamp FROM COMPANY"), "7|Acme|12345");
  EXPECT_EQ(s.one("SELECT id, value FROM PARAM WHERE name='old_param'"), "9|keep me");
  EXPECT_EQ(s.one("SELECT value FROM PARAM WHERE name='listen_port'"), "7010");
}

// The db_version the open database reports.
void expect_db_version(int expected) {
  int v = 0;
  EXPECT_EQ(cfgdb_get_db_version(&v), 0);
  EXPECT_EQ(v, expected);
}

int count_tables(Sql &s) {
  return atoi(
      s.one("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name != 'sqlite_sequence'")
          .c_str());
}

// ---- schema ----

TEST_F(CfgdbTest, DescriptionListsTheTablesInCreationOrderWithTheirRowSizes) {
  size_t n = 0;
  for (; cfgdb_description.tables[n] != nullptr; n++) {
    ASSERT_LT(n, sizeof kCreationOrder / sizeof kCreationOrder[0]);
    EXPECT_STREQ(cfgdb_description.tables[n]->name, kCreationOrder[n].name);
    EXPECT_EQ(cfgdb_description.tables[n]->row_size, kCreationOrder[n].row_size)
        << kCreationOrder[n].name;
  }
  EXPECT_EQ(n, 30u);
  EXPECT_STREQ(cfgdb_description.name, "config");
}

// The stored layout is a file format shared with the server: every column's name, order,
// type, offset, size and flags, in the notation "name TYPE offset+size FLAGS".
const char *const kStoredLayout[] = {
    "PARAM 208: id INT 4+4 PK AI; name TEXT 8+100 U; value TEXT 108+100",
    "STATE_TABLE 20: id INT 4+4 PK AI; table_type INT 8+4; row_id INT 12+4; "
    "timestamp TIME 16+4",
    "USER_CHANNEL_TYPE 20: id INT 4+4 PK AI; user_id INT 8+4; channel_type_id INT 12+4; "
    "timestamp TIME 16+4",
    "USER_TRIGGER_TYPE 20: id INT 4+4 PK AI; user_id INT 8+4; trigger_type_id INT 12+4; "
    "timestamp TIME 16+4",
    "ROLE 232: id INT 4+4 PK AI; name TEXT 8+100 U; default_role INT 108+4; "
    "user_management INT 112+4; role_management INT 116+4; lift_management INT 120+4; "
    "lift_management_create_lift INT 124+4; lift_management_delete_lift INT 128+4; "
    "group_management INT 132+4; logs_alarm_calls INT 136+4; "
    "logs_checking_calls INT 140+4; logs_outgoing_calls INT 144+4; plans INT 148+4; "
    "storages INT 152+4; planned_actions_within_all_lift_groups INT 156+4; "
    "planned_actions_within_single_lift_group INT 160+4; "
    "unplanned_actions_within_all_lift_groups INT 164+4; "
    "unplanned_actions_within_single_lift_group INT 168+4; statistics INT 172+4; "
    "checking_calls_settings INT 176+4; export_lifts INT 180+4; export_users INT 184+4; "
    "export_calls INT 188+4; import_lifts INT 192+4; import_users INT 196+4; "
    "surveillance_global_map INT 200+4; surveillance_io_modules INT 204+4; "
    "timestamp TIME 208+4; is_technician INT 212+4; is_dispatcher INT 216+4; "
    "email_server INT 220+4; license INT 224+4; logs_error_calls INT 228+4",
    "COMPANY 112: id INT 4+4 PK AI; name TEXT 8+100; timestamp TIME 108+4",
    "USER 1248: id INT 4+4 PK AI; username TEXT 8+32 U; password PWD 40+64; "
    "firstname TEXT 104+100; surname TEXT 204+100; tel_num TEXT 304+100; "
    "email TEXT 404+100; description TEXT 504+100; user_flags INT 604+4; "
    "company TEXT 608+100; role INT 708+4; is_online INT 712+4; "
    "last_time_online INT 716+4; sip_domain TEXT 720+100; sip_username TEXT 820+100; "
    "sip_password TEXT 920+100; timestamp TIME 1020+4; sip_server TEXT 1024+100; "
    "sip_registrar TEXT 1124+100; sip_reg_timeout INT 1224+4; sip_rtp_type INT 1228+4; "
    "sip_transport_type INT 1232+4; sip_rtp_port INT 1236+4; sip_port INT 1240+4; "
    "sip_use_local INT 1244+4",
    "LIFT 868: id INT 4+4 PK AI; name TEXT 8+32; password PWD 40+64; lift_id TEXT 104+100; "
    "ip_address TEXT 204+100; description TEXT 304+100; address TEXT 404+100; "
    "geocode TEXT 504+100; local_plan TEXT 604+100; lift_group INT 704+4; "
    "lift_type INT 708+4; lift_auth_type INT 712+4; plan INT 716+4; plan_pos_x INT 720+4; "
    "plan_pos_y INT 724+4; tel_num INT 728+4; sn_num TEXT 732+100; "
    "download_cam_image INT 832+4; report_was_sent INT 836+4; rescue_active INT 840+4; "
    "last_rescue_action_error_call INT 844+4; last_battery_failed_error_call INT 848+4; "
    "last_stucked_button_error_call INT 852+4; last_audio_error_call INT 856+4; "
    "rescue_enabled INT 860+4; timestamp TIME 864+4",
    "LIFT_GROUP 348: id INT 4+4 PK AI; name TEXT 8+100 U; lift_group INT 108+4; "
    "lift_type INT 112+4; lift_address TEXT 116+100; lift_plan INT 216+4; "
    "tel_num_checking_call_periodicity INT 220+4; tel_num_alarm_call_resp_type INT 224+4; "
    "tel_num_checking_call_resp_type TEXT 228+100; sch_first_run INT 328+4; "
    "sch_attempts INT 332+4; timestamp TIME 336+4; license_users INT 340+4; "
    "license_intercoms INT 344+4",
    "LIFT_GROUP_USER 24: id INT 4+4 PK AI; lift_group_id INT 8+4; user_id INT 12+4; "
    "state INT 16+4; timestamp TIME 20+4",
    "LINES_CFG 4984: id INT 4+4 PK AI; active INT 8+4; local_port INT 12+4; "
    "outgoing_calls_repeat_cnt INT 16+4; outgoing_calls_message_format TEXT 20+320; "
    "outgoing_calls_repeat_sec_interval INT 340+4; "
    "outgoing_calls_hangup_sec_interval INT 344+4; "
    "outgoing_calls_max_simultaneous_calls INT 348+4; timestamp TIME 352+4; "
    "outgoing_calls_message_dest TEXT 356+512; clip_length INT 868+4; log_pjsip INT 872+4; "
    "rtp_type INT 876+4; transport_type INT 880+4; certificate TEXT 884+4096; "
    "rtp_port INT 4980+4",
    "LINE_CFG 2600: id INT 4+4 PK AI; active INT 8+4; lines_cfg_id INT 12+4; "
    "domain TEXT 16+512; username TEXT 528+512; password PWD 1040+512; "
    "max_inactivity_duration_ms INT 1552+4; state INT 1556+4; timestamp TIME 1560+4; "
    "server TEXT 1564+512; registrar TEXT 2076+512; outgoing_calls INT 2588+4; "
    "reg_timeout INT 2592+4; is_local INT 2596+4",
    "CHECKING_CALL 436: id INT 4+4 PK AI; time_stamp INT 8+4; tel_num TEXT 12+100; "
    "lift_id TEXT 112+100; lift INT 212+4; lift_tel_num INT 216+4; state INT 220+4; "
    "result INT 224+4; result_string TEXT 228+100; note TEXT 328+100; "
    "timestamp TIME 428+4; type INT 432+4",
    "ALARM_CALL 864: id INT 4+4 PK AI; time_stamp INT 8+4; tel_num TEXT 12+100; "
    "sn_number TEXT 112+100; lift INT 212+4; lift_tel_num INT 216+4; user INT 220+4; "
    "shaft_number INT 224+4; audio_unit_position INT 228+4; note TEXT 232+600; "
    "call_state INT 832+4; state INT 836+4; timestamp TIME 840+4; calling_user INT 844+4; "
    "shaft INT 848+4; duration INT 852+4; internal_call INT 856+4; "
    "completed_elsewhere INT 860+4",
    "CHECKING_CALL_LAST 436: id INT 4+4 PK AI; time_stamp INT 8+4; tel_num TEXT 12+100; "
    "lift_id TEXT 112+100; lift INT 212+4; lift_tel_num INT 216+4; state INT 220+4; "
    "result INT 224+4; result_string TEXT 228+100; note TEXT 328+100; "
    "timestamp TIME 428+4; type INT 432+4",
    "ALARM_CALL_LAST 864: id INT 4+4 PK AI; time_stamp INT 8+4; tel_num TEXT 12+100; "
    "sn_number TEXT 112+100; lift INT 212+4; lift_tel_num INT 216+4; user INT 220+4; "
    "shaft_number INT 224+4; audio_unit_position INT 228+4; note TEXT 232+600; "
    "call_state INT 832+4; state INT 836+4; timestamp TIME 840+4; calling_user INT 844+4; "
    "shaft INT 848+4; duration INT 852+4; internal_call INT 856+4; "
    "completed_elsewhere INT 860+4",
    "OUTGOING_CALL 744: id INT 4+4 PK AI; user INT 8+4; called_num TEXT 12+100; "
    "note TEXT 112+600; time_stamp INT 712+4; call_state INT 716+4; timestamp TIME 720+4; "
    "state INT 724+4; called_user INT 728+4; called_lift INT 732+4; duration INT 736+4; "
    "internal_call INT 740+4",
    "USER_LIFT 24: id INT 4+4 PK AI; user_id INT 8+4; lift_id INT 12+4; state INT 16+4; "
    "timestamp TIME 20+4",
    "FS_STORAGE 738: id INT 4+4 PK AI; name TEXT 8+100; type INT 108+4; root TEXT 112+100; "
    "path TEXT 212+510; maximum_size INT 722+8; state INT 730+4; timestamp TIME 734+4",
    "PLAN 216: id INT 4+4 PK AI; name TEXT 8+100; file_name TEXT 108+100; "
    "timestamp TIME 208+4; state INT 212+4",
    "LIFT_TEL_NUM 340: id INT 4+4 PK AI; tel_num TEXT 8+100 U; "
    "checking_call_periodicity INT 108+4; lift_checking_call_resp_type TEXT 112+100; "
    "last_checking_call INT 212+4; lift_alarm_call_resp_type INT 216+4; "
    "last_alarm_call INT 220+4; last_checking_call_result_string TEXT 224+100; "
    "last_checking_call_result INT 324+4; timestamp TIME 328+4; state INT 332+4; "
    "checking_call_direction INT 336+4",
    "SCHEDULER 240: id INT 4+4 PK AI; type INT 8+4; task INT 12+4; next_run INT 16+4; "
    "first_run INT 20+4; last_run INT 24+4; ran INT 28+4; minutes INT 32+4; "
    "hours INT 36+4; days INT 40+4; weeks INT 44+4; months INT 48+4; years INT 52+4; "
    "day1 INT 56+4; day2 INT 60+4; day3 INT 64+4; day4 INT 68+4; day5 INT 72+4; "
    "day6 INT 76+4; day7 INT 80+4; day8 INT 84+4; day9 INT 88+4; day10 INT 92+4; "
    "day11 INT 96+4; day12 INT 100+4; day13 INT 104+4; day14 INT 108+4; day15 INT 112+4; "
    "day16 INT 116+4; day17 INT 120+4; day18 INT 124+4; day19 INT 128+4; day20 INT 132+4; "
    "day21 INT 136+4; day22 INT 140+4; day23 INT 144+4; day24 INT 148+4; day25 INT 152+4; "
    "day26 INT 156+4; day27 INT 160+4; day28 INT 164+4; day29 INT 168+4; day30 INT 172+4; "
    "day31 INT 176+4; day32 INT 180+4; january INT 184+4; february INT 188+4; "
    "march INT 192+4; april INT 196+4; may INT 200+4; june INT 204+4; july INT 208+4; "
    "august INT 212+4; september INT 216+4; october INT 220+4; november INT 224+4; "
    "december INT 228+4; timestamp TIME 232+4; state INT 236+4",
    "TASK 1732: id INT 4+4 PK AI; type INT 8+4; name TEXT 12+100; par1 INT 112+4; "
    "par2 INT 116+4; par3 INT 120+4; par4 INT 124+4; strpar1 TEXT 128+400; "
    "strpar2 TEXT 528+400; strpar3 TEXT 928+400; strpar4 TEXT 1328+400; "
    "timestamp TIME 1728+4",
    "SMTP_CLIENT 528: id INT 4+4 PK AI; smtp_server TEXT 8+100; port INT 108+4; "
    "auth_type INT 112+4; username TEXT 116+100; password TEXT 216+100; "
    "from_url TEXT 316+100; domain TEXT 416+100; verify INT 516+4; state INT 520+4; "
    "timestamp TIME 524+4",
    "SHAFT 436: id INT 4+4 PK AI; number INT 8+4; description TEXT 12+100; "
    "address TEXT 112+100; geocode TEXT 212+100; local_plan TEXT 312+100; plan INT 412+4; "
    "plan_pos_x INT 416+4; plan_pos_y INT 420+4; lift INT 424+4; state INT 428+4; "
    "timestamp TIME 432+4",
    "LIFT_GROUP_PLAN 24: id INT 4+4 PK AI; lift_group_id INT 8+4; plan_id INT 12+4; "
    "state INT 16+4; timestamp TIME 20+4",
    "REPORT 8452: id INT 4+4 PK AI; def INT 8+4; lift_group INT 12+4; "
    "checking_body_text TEXT 16+2000; checking_subject_text TEXT 2016+80; "
    "alarm_body_text TEXT 2096+2000; alarm_subject_text TEXT 4096+80; "
    "outgoing_body_text TEXT 4176+2000; outgoing_subject_text TEXT 6176+80; "
    "checking_calls INT 6256+4; alarm_calls INT 6260+4; outgoing_calls INT 6264+4; "
    "checking_calls_filter INT 6268+4; alarm_calls_filter INT 6272+4; "
    "outgoing_calls_filter INT 6276+4; is_instant_report_active INT 6280+4; "
    "instant_body_text TEXT 6284+2000; instant_subject_text TEXT 8284+80; "
    "instant_group_description TEXT 8364+80; state INT 8444+4; timestamp TIME 8448+4",
    "REPORT_EMAIL_DESTINATION 324: id INT 4+4 PK AI; report INT 8+4; def INT 12+4; "
    "checking_call_destination TEXT 16+100; outgoing_call_destination TEXT 116+100; "
    "alarm_call_destination TEXT 216+100; state INT 316+4; timestamp TIME 320+4",
    "REPORT_USER_DESTINATION 24: id INT 4+4 PK AI; report INT 8+4; user INT 12+4; "
    "state INT 16+4; timestamp TIME 20+4",
    "ERROR_CALL 852: id INT 4+4 PK AI; time_stamp INT 8+4; tel_num TEXT 12+100; "
    "lift_id TEXT 112+100; lift INT 212+4; lift_tel_num INT 216+4; shaft_number INT 220+4; "
    "audio_unit_position INT 224+4; solver INT 228+4; solution_time INT 232+4; "
    "type INT 236+4; call_state INT 240+4; note TEXT 244+600; state INT 844+4; "
    "timestamp TIME 848+4",
};

std::string describe_table(const rowdb_table &t) {
  std::string out = std::string(t.name) + " " + std::to_string(t.row_size) + ": ";
  for (int k = 0; t.columns[k].name[0] != 0; k++) {
    const rowdb_column &c = t.columns[k];
    const char *type = c.type == ROWDB_INT    ? "INT"
                       : c.type == ROWDB_TEXT ? "TEXT"
                       : c.type == ROWDB_TIME ? "TIME"
                       : c.type == ROWDB_PWD  ? "PWD"
                                              : "?";
    if (k > 0) out += "; ";
    out += std::string(c.name) + " " + type + " " + std::to_string(c.offset) + "+" +
           std::to_string(c.size);
    if (c.flags & ROWDB_PRIMARY_KEY) out += " PK";
    if (c.flags & ROWDB_UNIQUE) out += " U";
    if (c.flags & ROWDB_AUTOINCREMENT) out += " AI";
  }
  return out;
}

TEST_F(CfgdbTest, EveryColumnKeepsItsStoredLayout) {
  const size_t n = sizeof kStoredLayout / sizeof kStoredLayout[0];
  ASSERT_EQ(n, 30u);
  for (size_t i = 0; i < n; i++) {
    ASSERT_NE(cfgdb_description.tables[i], nullptr);
    EXPECT_EQ(describe_table(*cfgdb_description.tables[i]), kStoredLayout[i]);
  }
}

TEST_F(CfgdbTest, FreshDatabaseExportsItsTablesInByteOrderAsWellFormedXml) {
  rowdb_handle h;
  memset(&h, 0, sizeof h);
  ASSERT_EQ(rowdb_open(&h, "config", &cfgdb_description, ROWDB_OPEN_FILE), 0);
  {
    Sql s;
    EXPECT_EQ(count_tables(s), 30);
    // The stored declaration is a file format shared with the server.
    EXPECT_EQ(s.one("SELECT sql FROM sqlite_master WHERE name='PARAM'"),
              "CREATE TABLE PARAM ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, name TEXT UNIQUE, "
              "value TEXT)");
    EXPECT_EQ(s.one("SELECT sql FROM sqlite_master WHERE name='FS_STORAGE'"),
              "CREATE TABLE FS_STORAGE ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, name TEXT, type "
              "INTEGER, "
              "root TEXT, path TEXT, maximum_size INTEGER, state INTEGER, timestamp INTEGER)");
  }
  // A row in an AUTOINCREMENT table brings sqlite_sequence.
  ASSERT_EQ(param_apply_defaults(&h), 0);
  ASSERT_EQ(rowdb_xml_export(&h, "fresh.xml", CFGDB_DB_VERSION), 0);
  rowdb_close(&h);

  std::string xml = read_file("fresh.xml");
  std::vector<std::string> want(std::begin(kExportOrder), std::end(kExportOrder));
  EXPECT_EQ(xml_tables(xml), want);
  EXPECT_EQ(xml_version(xml), "-1827387656");
  EXPECT_EQ(system("xmllint --noout fresh.xml"), 0);
}

// ---- opening ----

TEST_F(CfgdbTest, FirstOpenOfAnEmptyDirectoryCreatesUpgradesAndAddsAdmin) {
  ASSERT_EQ(cfgdb_open(1, 0), 0);

  Sql s;
  EXPECT_EQ(count_tables(s), 30);
  EXPECT_EQ(s.one("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
  EXPECT_FALSE(file_exists("config-import.db"));

  // One upgrade: the export of the new file at version 0 with its six defaults in table
  // order, and the post-export at the current version.
  std::vector<std::string> exports = export_files(), posts = post_export_files();
  ASSERT_EQ(exports.size(), 1u);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(exports[0].substr(0, 17), posts[0].substr(0, 17));  // one reading of the clock
  std::string before = read_file(exports[0]);
  EXPECT_EQ(xml_version(before), "0");
  EXPECT_EQ(xml_params(before),
            (std::vector<std::string>{"log_level=3", "db_version=0", "listen_port=7008",
                                      "max_user_tcp_con=2", "max_lift_tcp_con=2",
                                      "max_communicator_tcp_con=16"}));
  EXPECT_EQ(xml_version(read_file(posts[0])), "-1827387656");

  // "Admin" is user 1 with bit 0 set and the default password stored enciphered.
  EXPECT_EQ(s.one("SELECT id, username, user_flags & 1 FROM USER WHERE username='Admin'"),
            "1|Admin|1");
  std::string pwd = s.one("SELECT password FROM USER WHERE id=1");
  ASSERT_GT(pwd.size(), 4u);
  EXPECT_EQ(pwd.substr(0, 4), "PWD:");
  EXPECT_EQ(pwd.find_first_not_of("0123456789ABCDEF", 4), std::string::npos) << pwd;
  void *admin = cfgdb_find_user_by_name("Admin");
  ASSERT_NE(admin, nullptr);
  EXPECT_STREQ(static_cast<char *>(admin) + 40, "4q");
  free(admin);

  // The first hook call is the insert of "Admin"; the defaults and the upgrade report none.
  std::vector<HookCall> calls = hooks_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], hook_changed(1, TT_USER, DBHOOK_OP_INSERT));
  for (const HookCall &c : calls)
    EXPECT_FALSE(c.name == "changed" && c.args[1] == TT_PARAM) << hooks_format(c);

  // A second open finds the current version: no upgrade, no XML file, no second "Admin".
  EXPECT_EQ(cfgdb_close(), 0);
  remove_xml_files();
  hooks_reset();
  ASSERT_EQ(cfgdb_open(1, 0), 0);
  EXPECT_TRUE(files_ending(".xml").empty());
  for (const HookCall &c : hooks_calls()) EXPECT_NE(c, hook_changed(1, TT_USER, DBHOOK_OP_INSERT));
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM USER"), "1");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM PARAM"), "6");
}

TEST_F(CfgdbTest, DatabaseOfAnotherVersionIsUpgradedKeepingRowsIdsAndUnknownParameters) {
  make_old_database("12345");
  struct stat before;
  ASSERT_EQ(stat("config.db", &before), 0);

  ASSERT_EQ(cfgdb_open(1, 0), 0);
  expect_old_rows_kept();
  Sql s;
  EXPECT_EQ(s.one("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
  EXPECT_EQ(s.rows("SELECT state FROM PLAN ORDER BY id"), (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM sqlite_master WHERE name='OLD_STUFF'"), "0");
  EXPECT_EQ(count_tables(s), 30);
  EXPECT_FALSE(file_exists("config-import.db"));

  ASSERT_EQ(export_files().size(), 1u);
  EXPECT_EQ(xml_version(read_file(export_files()[0])), "12345");
  std::string post = read_file(post_export_files().at(0));
  EXPECT_EQ(xml_version(post), "-1827387656");
  EXPECT_EQ(post.find("OLD_STUFF"), std::string::npos);

  // The new content was copied into the same file, not renamed over it.
  struct stat after;
  ASSERT_EQ(stat("config.db", &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(CfgdbTest, VersionStoredAsHexTextReadsAsZeroAndUpgradesOnce) {
  {
    rowdb_handle h;
    memset(&h, 0, sizeof h);
    ASSERT_EQ(rowdb_open(&h, "config", &cfgdb_description, ROWDB_OPEN_FILE), 0);
    ASSERT_EQ(param_store_value(&h, "db_version", "0x931446f8"), 0);
    rowdb_close(&h);
  }
  ASSERT_EQ(cfgdb_open(1, 0), 0);
  EXPECT_EQ(export_files().size(), 1u);
  EXPECT_EQ(post_export_files().size(), 1u);
  EXPECT_EQ(xml_version(read_file(export_files().at(0))), "0");
  Sql s;
  EXPECT_EQ(s.one("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");

  cfgdb_close();
  remove_xml_files();
  ASSERT_EQ(cfgdb_open(1, 0), 0);
  EXPECT_TRUE(files_ending(".xml").empty());
}

// "Admin" is looked up by name; a foreign user 1 makes its insert fail.
TEST_F(CfgdbTest, AdminIsCreatedOnlyWhenNoUserHasItsName) {
  struct {
    int id;
    const char *username;
    int want;
    bool inserted;
  } cases[] = {
      {1, "root", 1, false},   // the insert fails on id 1; the hook is called all the same
      {5, "Admin", 0, false},  // "Admin" under another id is left alone
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.username);
    cfgdb_close();
    unlink("config.db");
    {
      rowdb_handle h;
      memset(&h, 0, sizeof h);
      ASSERT_EQ(rowdb_open(&h, "config", &cfgdb_description, ROWDB_OPEN_FILE), 0);
      ASSERT_EQ(param_apply_defaults(&h), 0);
      ASSERT_EQ(param_set_int(&h, "db_version", CFGDB_DB_VERSION), 0);
      unsigned char row[CFGDB_USER_ROW_SIZE] = {0};
      rowdb_put32(row, ROWDB_ID_OFFSET, c.id);
      strcpy(reinterpret_cast<char *>(row + CFGDB_USER_USERNAME), c.username);
      strcpy(reinterpret_cast<char *>(row + CFGDB_USER_PASSWORD), "secret");
      rowdb_put32(row, CFGDB_USER_FLAGS, 1);
      ASSERT_EQ(rowdb_insert(&h, "USER", row, nullptr), 0);
      rowdb_close(&h);
    }
    hooks_reset();
    EXPECT_EQ(cfgdb_open(1, 0), c.want);
    std::vector<HookCall> calls = hooks_calls();
    if (c.want == 1) {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls[0], hook_changed(1, TT_USER, DBHOOK_OP_INSERT));
    }
    Sql s;
    std::string want_users = std::to_string(c.id) + "|" + c.username;
    EXPECT_EQ(s.rows("SELECT id, username FROM USER"), std::vector<std::string>{want_users});
    // The roles still run after a failed "Admin" insert.
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM ROLE"), "4");
  }
}

TEST_F(CfgdbTest, UnusableAdminPasswordSettingIsNeverWritten) {
  const char *bad[] = {"x", "has blank", "", "0123456789012345678901234567890123"};
  for (const char *pwd : bad) {
    SCOPED_TRACE(pwd);
    setenv("ORVO_ADMIN_DEFAULT_PASSWORD", pwd, 1);
    EXPECT_EQ(cfgdb_admin_password_check(), -1);
    EXPECT_EQ(cfgdb_open(1, 0), 1);
    Sql s;
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM USER WHERE username='Admin'"), "0");
    cfgdb_close();
  }
  setenv("ORVO_ADMIN_DEFAULT_PASSWORD", "Other-Secret_9", 1);
  EXPECT_EQ(cfgdb_admin_password_check(), 0);
  EXPECT_STREQ(CFGDB_ADMIN_DEFAULT_PASSWORD, "Other-Secret_9");
  EXPECT_EQ(cfgdb_open(1, 0), 0);
  void *admin = cfgdb_find_user_by_name("Admin");
  ASSERT_NE(admin, nullptr);
  EXPECT_STREQ(static_cast<char *>(admin) + 40, "Other-Secret_9");
  free(admin);
}

TEST_F(CfgdbTest, CloseAndReopenWorkAndDbTimeIsNow) {
  ASSERT_EQ(cfgdb_open(1, 0), 0);
  int t = cfgdb_db_time();
  EXPECT_LE(abs(t - static_cast<int>(time(nullptr))), 5);
  EXPECT_EQ(cfgdb_close(), 0);
  EXPECT_EQ(cfgdb_db_time(), 0);  // closed handle
  EXPECT_EQ(cfgdb_find_user_by_name("Admin"), nullptr);
  ASSERT_EQ(cfgdb_open(1, 0), 0);
  int port = 0;
  EXPECT_EQ(cfgdb_get_listen_port(&port), 0);
  EXPECT_EQ(port, 7008);
  EXPECT_EQ(cfgdb_close(), 0);
  EXPECT_EQ(cfgdb_close(), 0);  // closing twice does nothing
}

// ---- parameters ----

class ParamTest : public CfgdbTest {
 protected:
  void SetUp() override {
    CfgdbTest::SetUp();
    memset(&h_, 0, sizeof h_);
    ASSERT_EQ(rowdb_open(&h_, "config", &cfgdb_description, ROWDB_OPEN_FILE), 0);
  }
  void TearDown() override {
    rowdb_close(&h_);
    CfgdbTest::TearDown();
  }
  std::string stored(const char *name) {
    char out[256] = "<untouched>";
    param_get_text(&h_, name, out, sizeof out);
    return out;
  }
  rowdb_handle h_;
};

TEST_F(ParamTest, DefaultsFillAnEmptyTableInOrderAndNeverRewrite) {
  ASSERT_EQ(param_apply_defaults(&h_), 0);
  Sql s;
  EXPECT_EQ(s.rows("SELECT name, value FROM PARAM ORDER BY id"),
            (std::vector<std::string>{"log_level|3", "db_version|0", "listen_port|7008",
                                      "max_user_tcp_con|2", "max_lift_tcp_con|2",
                                      "max_communicator_tcp_con|16"}));
  int v = 123;
  EXPECT_EQ(param_get_int(&h_, "db_version", &v), 0);
  EXPECT_EQ(v, 0);

  s.exec("UPDATE PARAM SET value='99' WHERE name='log_level'");  // out of bounds, kept
  s.exec("DELETE FROM PARAM WHERE name='listen_port'");
  ASSERT_EQ(param_apply_defaults(&h_), 0);
  EXPECT_EQ(stored("log_level"), "99");
  EXPECT_EQ(stored("listen_port"), "7008");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM PARAM"), "6");
}

TEST_F(ParamTest, SetIntChecksDefinitionTypeAndBounds) {
  ASSERT_EQ(param_apply_defaults(&h_), 0);
  struct {
    const char *name;
    int value;
    int want;
    const char *stored;
  } cases[] = {
      {"listen_port", 0, 4, "7008"},
      {"listen_port", 65536, 4, "7008"},
      {"listen_port", 65535, 0, "65535"},
      {"listen_port", 1, 0, "1"},
      {"max_lift_tcp_con", 0, 0, "0"},
      {"max_user_tcp_con", 0, 4, "2"},
      {"max_communicator_tcp_con", 0, 4, "16"},
      {"log_level", 5, 0, "5"},
      {"log_level", 6, 4, "5"},
      {"log_level", -1, 4, "5"},
      {"db_version", CFGDB_DB_VERSION, 0, "-1827387656"},
      {"db_version", INT32_MIN, 0, "-2147483648"},
      {"Log_Level", 3, 2, "<untouched>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + std::to_string(c.value));
    EXPECT_EQ(param_set_int(&h_, c.name, c.value), c.want);
    EXPECT_EQ(stored(c.name), c.stored);
  }
  ASSERT_EQ(param_set_int(&h_, "db_version", CFGDB_DB_VERSION), 0);
  int v = 0;
  EXPECT_EQ(param_get_int(&h_, "db_version", &v), 0);
  EXPECT_EQ(v, CFGDB_DB_VERSION);
}

TEST_F(ParamTest, ReadingFollowsDefinitionsAndDecimalConversion) {
  ASSERT_EQ(param_apply_defaults(&h_), 0);
  Sql s;
  struct {
    const char *text;
    int want;
  } numbers[] = {{"12abc", 12},
                 {"abc", 0},
                 {"  -7", -7},
                 {"99999999999", INT32_MAX},
                 {"-99999999999", INT32_MIN},
                 {"", 0}};
  for (const auto &n : numbers) {
    SCOPED_TRACE(n.text);
    s.exec(std::string("UPDATE PARAM SET value='") + n.text + "' WHERE name='log_level'");
    int v = 4242;
    EXPECT_EQ(param_get_int(&h_, "log_level", &v), 0);
    EXPECT_EQ(v, n.want);
  }

  // Unknown names: 2 from the text functions, 1 from the integer getter, value untouched.
  char out[8] = "keep";
  EXPECT_EQ(param_get_text(&h_, "Log_Level", out, sizeof out), 2);
  EXPECT_STREQ(out, "keep");
  int v = 77;
  EXPECT_EQ(param_get_int(&h_, "Log_Level", &v), 1);
  EXPECT_EQ(v, 77);
  EXPECT_EQ(param_find_definition("Log_Level"), nullptr);
  ASSERT_NE(param_find_definition("max_lift_tcp_con"), nullptr);
  EXPECT_EQ(param_find_definition("max_lift_tcp_con")->min, 0);

  // No PARAM_TEXT definition exists: every defined name is of the other type.
  EXPECT_EQ(param_set_text(&h_, "listen_port", "7009"), 3);
  EXPECT_EQ(param_set_text(&h_, "nope", "x"), 2);
  // A PARAM row without definition stays out of reach of the typed functions.
  ASSERT_EQ(param_store_value(&h_, "old_param", "1"), 0);
  EXPECT_EQ(param_set_int(&h_, "old_param", 2), 2);
  EXPECT_EQ(s.one("SELECT value FROM PARAM WHERE name='old_param'"), "1");

  // A short buffer gets the first out_size-1 characters.
  char four[4];
  EXPECT_EQ(param_get_text(&h_, "listen_port", four, sizeof four), 0);
  EXPECT_STREQ(four, "700");

  // A missing row reads as missing.
  s.exec("DELETE FROM PARAM WHERE name='max_user_tcp_con'");
  EXPECT_EQ(param_get_int(&h_, "max_user_tcp_con", &v), 1);
  EXPECT_EQ(v, 77);

  // Long names and values are cut to 99 characters, not refused.
  std::string long_name(150, 'n'), long_value(150, 'v');
  EXPECT_EQ(param_store_value(&h_, long_name.c_str(), long_value.c_str()), 0);
  EXPECT_EQ(s.one("SELECT length(name), length(value) FROM PARAM WHERE name LIKE 'nnn%'"), "99|99");
}

// ---- accessors and their hook calls ----

TEST_F(CfgdbTest, SettersReportToTheHookOnlyAfterAStoredValue) {
  ASSERT_EQ(cfgdb_open(1, 0), 0);
  hooks_reset();

  EXPECT_EQ(cfgdb_set_log_level(3), 0);
  EXPECT_EQ(cfgdb_set_log_level(9), 4);
  EXPECT_EQ(cfgdb_set_listen_port(7010), 0);
  EXPECT_EQ(cfgdb_set_listen_port(0), 4);
  EXPECT_EQ(cfgdb_set_max_user_tcp_con(5), 0);
  EXPECT_EQ(cfgdb_set_max_user_tcp_con2(6), 0);
  EXPECT_EQ(cfgdb_set_max_lift_tcp_con(0), 0);
  EXPECT_EQ(hooks_take(), (std::vector<HookCall>{
                              hook_changed(PARAM_CODE_LOG_LEVEL, TT_PARAM, DBHOOK_OP_UPDATE),
                              hook_changed(PARAM_CODE_LISTEN_PORT, TT_PARAM, DBHOOK_OP_UPDATE),
                              hook_changed(PARAM_CODE_MAX_USER_TCP_CON, TT_PARAM, DBHOOK_OP_UPDATE),
                              hook_changed(4, TT_PARAM, DBHOOK_OP_UPDATE),
                              hook_changed(PARAM_CODE_MAX_LIFT_TCP_CON, TT_PARAM, DBHOOK_OP_UPDATE),
                          }));

  int v = 0;
  EXPECT_EQ(cfgdb_get_log_level(&v), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(cfgdb_get_listen_port(&v), 0);
  EXPECT_EQ(v, 7010);
  EXPECT_EQ(cfgdb_get_max_user_tcp_con(&v), 0);
  EXPECT_EQ(v, 6);
  EXPECT_EQ(cfgdb_get_max_user_tcp_con2(&v), 0);
  EXPECT_EQ(v, 6);
  EXPECT_EQ(cfgdb_get_max_lift_tcp_con(&v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(cfgdb_get_db_version(&v), 0);
  EXPECT_EQ(v, CFGDB_DB_VERSION);
  EXPECT_EQ(cfgdb_listen_port_missing(), 0);

  Sql s;
  // Without a listen_port row the setter stores nothing; without log_level it inserts.
  s.exec("DELETE FROM PARAM WHERE name IN ('listen_port', 'log_level')");
  EXPECT_EQ(cfgdb_listen_port_missing(), 1);
  EXPECT_EQ(cfgdb_set_listen_port(7011), 1);
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM PARAM WHERE name='listen_port'"), "0");
  EXPECT_EQ(cfgdb_set_log_level(2), 0);
  EXPECT_EQ(s.one("SELECT value FROM PARAM WHERE name='log_level'"), "2");
  EXPECT_EQ(
      hooks_take(),
      (std::vector<HookCall>{hook_changed(PARAM_CODE_LOG_LEVEL, TT_PARAM, DBHOOK_OP_UPDATE)}));

  // A write the database refuses (another connection holds it locked) reports 1, no hook.
  int saved_sleep = rowdb_busy_sleep_ms;
  rowdb_busy_sleep_ms = 1;
  s.exec("BEGIN EXCLUSIVE");
  EXPECT_EQ(cfgdb_set_log_level(4), 1);
  s.exec("ROLLBACK");
  rowdb_busy_sleep_ms = saved_sleep;
  EXPECT_TRUE(hooks_calls().empty()) << hooks_format(hooks_calls());
  EXPECT_EQ(cfgdb_get_log_level(&v), 0);
  EXPECT_EQ(v, 2);
}

// ---- the upgrade's steps overlapped ----

// The whole content of a database file: each table's rows in rowid order, under its name.  A
// timestamp from `since` on reads "now": the open renews the roles' and Admin's after the upgrade.
std::vector<std::string> database_content(const char *path, time_t since) {
  Sql s(path);
  std::vector<std::string> out;
  for (const std::string &t :
       s.rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
    std::string columns;
    for (const std::string &c : s.rows("SELECT name FROM pragma_table_info('" + t + "')")) {
      if (!columns.empty()) columns += ", ";
      columns += c != "timestamp" ? "\"" + c + "\""
                                  : "CASE WHEN timestamp >= " + std::to_string(since) +
                                        " THEN 'now' ELSE timestamp END";
    }
    for (const std::string &r : s.rows("SELECT " + columns + " FROM \"" + t + "\" ORDER BY rowid"))
      out.push_back(t + ": " + r);
  }
  return out;
}

// The export written while the import reads it, and the post-export written while the copy
// runs, give the upgrade of steps run one after the other: config.db's content and both files,
// byte for byte.  Text of the legacy code page is still converted, and a config.db in WAL mode
// upgrades alike.
TEST_F(CfgdbTest, AnUpgradeGivesTheSameResultWithItsStepsOverlappedOrNot) {
  struct Case {
    const char *name;
    const char *change;  // made to the old database before the upgrade
    int convert_ansi;
  };
  const Case cases[] = {
      {"legacy", "INSERT INTO COMPANY VALUES (8, CAST(X'4DFC6C6C6572' AS TEXT), 1)", 1},
      {"wal", "PRAGMA journal_mode=WAL", 0},
  };
  size_t old_after = rowdb_xml_test_export_thread_after(0);  // every thread of the export
  const time_t since = time(nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> content[2], exported[2], posted[2];
    for (int overlap : {1, 0}) {
      SCOPED_TRACE(overlap ? "overlapped" : "one after the other");
      const std::string sub = dir_ + "/" + c.name + std::to_string(overlap);
      ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
      ASSERT_EQ(chdir(sub.c_str()), 0);
      make_old_database("12345");
      Sql(CFGDB_CONFIG_FILE).exec(c.change);
      int was = cfgdb_test_upgrade_overlap(overlap);
      EXPECT_EQ(cfgdb_open(1, c.convert_ansi), 0) << cfgdb_last_error();
      cfgdb_test_upgrade_overlap(was);
      expect_db_version(CFGDB_DB_VERSION);
      cfgdb_close();
      content[overlap] = database_content(CFGDB_CONFIG_FILE, since);
      for (const std::string &n : export_files()) exported[overlap].push_back(read_file(n));
      for (const std::string &n : post_export_files()) posted[overlap].push_back(read_file(n));
      EXPECT_EQ(temp_files(), std::vector<std::string>{});
      ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    EXPECT_EQ(content[1], content[0]);
    ASSERT_EQ(exported[1].size(), 1u);
    ASSERT_EQ(posted[1].size(), 1u);
    EXPECT_TRUE(exported[1] == exported[0]);
    EXPECT_TRUE(posted[1] == posted[0]);
    if (c.convert_ansi) {
      EXPECT_NE(posted[1][0].find(">M\xC3\xBCller<"), std::string::npos);
    }
  }
  rowdb_xml_test_export_thread_after(old_after);
}

// An export that cannot be written fails the upgrade, whatever the import made of the bytes
// it was handed: config.db as it was, no file left.
TEST_F(CfgdbTest, AnUpgradeWhoseExportCannotBeWrittenKeepsTheOldDatabase) {
  make_old_database("12345");
  {
    Sql s;
    s.exec(
        "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO COMPANY SELECT i, 'company ' || i, i FROM n");
  }
  struct stat st;
  ASSERT_EQ(stat(CFGDB_CONFIG_FILE, &st), 0);
  int rc = -1;
  std::string why;
  {
    // Room for the snapshot of config.db, not for its export.
    orvo_test::FileSizeLimit limit((rlim_t)st.st_size + (256 << 10));
    ASSERT_TRUE(limit.ok());
    rc = cfgdb_open(1, 0);
    why = cfgdb_last_error();
  }
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(why.rfind("config.db was not upgraded and is kept as it was: The export file cannot "
                      "be written: File too large",
                      0),
            0u)
      << why;
  expect_db_version(12345);
  expect_old_rows_kept();
  EXPECT_TRUE(files_ending(".xml").empty());
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

// ---- the upgrade under failures and crashes ----

const int kSteps[] = {CFGDB_UPGRADE_STEP_EXPORT,     CFGDB_UPGRADE_STEP_OPEN_IMPORT,
                      CFGDB_UPGRADE_STEP_IMPORT,     CFGDB_UPGRADE_STEP_STAMP,
                      CFGDB_UPGRADE_STEP_COPY,       CFGDB_UPGRADE_STEP_REMOVE,
                      CFGDB_UPGRADE_STEP_POST_EXPORT};

// A failing step before the copy keeps the old database as it was and open.
TEST_F(CfgdbTest, FailedUpgradeStepKeepsTheOldDatabase) {
  const int failing[] = {CFGDB_UPGRADE_STEP_EXPORT, CFGDB_UPGRADE_STEP_OPEN_IMPORT,
                         CFGDB_UPGRADE_STEP_IMPORT, CFGDB_UPGRADE_STEP_STAMP,
                         CFGDB_UPGRADE_STEP_COPY};
  for (int step : failing) {
    SCOPED_TRACE("step " + std::to_string(step));
    cfgdb_close();
    unlink("config.db");
    remove_xml_files();
    make_old_database("12345");
    cfgdb_test_upgrade_fault(step, CFGDB_FAULT_FAIL);
    EXPECT_EQ(cfgdb_open(1, 0), 1);
    cfgdb_test_upgrade_fault(0, 0);
    EXPECT_EQ(std::string(cfgdb_last_error()),
              "config.db was not upgraded and is kept as it was: Step " + std::to_string(step) +
                  " failed (test fault)");

    // The handle is back on the old file, which kept its version, layout and rows.
    expect_db_version(12345);
    expect_old_rows_kept();
    Sql s;
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM OLD_STUFF"), "1");
    EXPECT_EQ(s.rows("PRAGMA table_info(PLAN)").size(), 4u);
    // config.db holds everything its export did: the export is not left to pile up.
    EXPECT_TRUE(files_ending(".xml").empty());
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
  }
  // Without the fault the next open upgrades.
  cfgdb_close();
  remove_xml_files();
  ASSERT_EQ(cfgdb_open(1, 0), 0);
  expect_old_rows_kept();
  expect_db_version(CFGDB_DB_VERSION);
}

// A row the new layout refuses (an old LIFT_TEL_NUM without UNIQUE holding one number twice)
// is dropped by the upgrade's import, which still succeeds; the export file keeps it.
TEST_F(CfgdbTest, UpgradeDropsARowTheNewLayoutRefusesButTheExportKeepsIt) {
  make_old_database("12345");
  {
    Sql s;
    s.exec("CREATE TABLE LIFT_TEL_NUM ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, tel_num TEXT)");
    s.exec("INSERT INTO LIFT_TEL_NUM VALUES (1, '+4912345'), (2, '+4912345')");
  }
  EXPECT_EQ(cfgdb_open(1, 0), 0);
  expect_db_version(CFGDB_DB_VERSION);
  expect_old_rows_kept();
  Sql s;
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM LIFT_TEL_NUM"), "1");
  EXPECT_FALSE(file_exists("config-import.db"));
  ASSERT_EQ(export_files().size(), 1u);
  const std::string xml = read_file(export_files()[0]);
  size_t first = xml.find("+4912345");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(xml.find("+4912345", first + 1), std::string::npos);
}

// The upgrade rebuilds every table, yet the ids of rows deleted before it are never issued
// again: references that the clean-up never examines would point at the new rows.
TEST_F(CfgdbTest, UpgradeKeepsTheAutoincrementCounters) {
  make_old_database("12345");
  {
    Sql s;
    s.exec("CREATE TABLE LIFT_TEL_NUM ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, tel_num TEXT)");
    s.exec("INSERT INTO LIFT_TEL_NUM VALUES (1, '100')");
    s.exec(
        "CREATE TABLE LIFT ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, name TEXT, tel_num "
        "INTEGER)");
    s.exec("INSERT INTO LIFT VALUES (3, 'kept', 1), (40, 'deleted', 1)");
    s.exec("INSERT INTO COMPANY VALUES (25, 'deleted', 0)");
    s.exec("DELETE FROM LIFT WHERE id=40; DELETE FROM COMPANY WHERE id=25");
  }
  ASSERT_EQ(cfgdb_open(1, 0), 0);
  expect_db_version(CFGDB_DB_VERSION);
  Sql s;
  s.exec("INSERT INTO COMPANY (name) VALUES ('next')");
  EXPECT_EQ(s.one("SELECT last_insert_rowid()"), "26");
  s.exec("INSERT INTO LIFT (name, tel_num) VALUES ('next', 1)");
  EXPECT_EQ(s.one("SELECT last_insert_rowid()"), "41");
  EXPECT_EQ(s.one("SELECT id FROM LIFT WHERE name='kept'"), "3");
}

// A real export failure: every export name of the search is taken by a directory.
TEST_F(CfgdbTest, ExportThatCannotBeWrittenKeepsTheOldDatabase) {
  make_old_database("12345");
  cfgdb_test_export_name_wait(1);
  // Block every export name of the next minute, far longer than the search for one lasts.
  time_t now = time(nullptr);
  for (int d = 0; d < 60; d++) {
    time_t t = now + d;
    struct tm lt;
    localtime_r(&t, &lt);
    char name[64];
    strftime(name, sizeof name, "db-%Y%m%d%H%M%S-export.xml", &lt);
    ASSERT_EQ(mkdir(name, 0755), 0);
  }
  EXPECT_EQ(cfgdb_open(1, 0), 1);
  cfgdb_test_export_name_wait(10);
  EXPECT_NE(std::string(cfgdb_last_error()).find("No free name for the export file"),
            std::string::npos)
      << cfgdb_last_error();
  expect_db_version(12345);
  expect_old_rows_kept();
  EXPECT_TRUE(post_export_files().empty());
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(CfgdbTest, ExportWhosePostExportNamesAreTakenNamesThem) {
  make_old_database("12345");
  cfgdb_test_export_name_wait(1);
  time_t now = time(nullptr);
  for (int d = 0; d < 60; d++) ASSERT_EQ(mkdir(name_at("post-export", now + d).c_str(), 0755), 0);
  EXPECT_EQ(cfgdb_open(1, 0), 1);
  cfgdb_test_export_name_wait(10);
  std::string why = cfgdb_last_error();
  EXPECT_NE(why.find("No free name for the export file within 1 seconds (db-"), std::string::npos)
      << why;
  EXPECT_NE(why.find("-post-export.xml is taken)"), std::string::npos) << why;
  expect_db_version(12345);
  EXPECT_TRUE(export_files().empty());
}

std::vector<std::string> g_post_notices;
void record_post_notice(const char *text) { g_post_notices.push_back(text); }

TEST_F(CfgdbTest, AFailedPostExportIsToldAndTheUpgradeStands) {
  make_old_database("12345");
  g_post_notices.clear();
  cfgdb_set_notice(record_post_notice);
  cfgdb_test_upgrade_fault(CFGDB_UPGRADE_STEP_POST_EXPORT, CFGDB_FAULT_FAIL);
  EXPECT_EQ(cfgdb_open(1, 0), 0) << cfgdb_last_error();
  cfgdb_set_notice(nullptr);
  expect_db_version(CFGDB_DB_VERSION);
  EXPECT_EQ(g_post_notices,
            std::vector<std::string>{"config.db was upgraded. Step 7 failed (test fault)"});
  EXPECT_EQ(export_files().size(), 1u);
}

// An import that fails leaves the configuration as it was: open, its transactions usable, and
// not opened again (an open rewrites the roles, which calls the change hook).  One that goes
// through opens it again on the new content.
TEST_F(CfgdbTest, OnlyAnImportThatWentThroughOpensTheConfigurationAgain) {
  ASSERT_EQ(cfgdb_open(1, 0), 0);
  write_file_at("cut.xml", "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"1\">\n");
  hooks_clear();
  EXPECT_EQ(cfgdb_import_database("cut.xml", 0, nullptr, nullptr), 1);
  EXPECT_NE(std::string(cfgdb_last_error()), "");
  EXPECT_TRUE(hooks_calls().empty());
  ASSERT_EQ(cfgdb_begin(), 0);
  EXPECT_EQ(cfgdb_rollback(), 0);

  write_file_at("whole.xml",
                "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"1\">\n"
                "</KX4ServerDatabase>\n");
  EXPECT_EQ(cfgdb_import_database("whole.xml", 0, nullptr, nullptr), 0) << cfgdb_last_error();
  EXPECT_FALSE(hooks_calls().empty());
  expect_db_version(CFGDB_DB_VERSION);
  ASSERT_EQ(cfgdb_begin(), 0);
  EXPECT_EQ(cfgdb_commit(), 0);
}

// An open that leaves the handle closed makes no transaction lock, and its close destroys none.
TEST_F(CfgdbTest, AnOpenThatFailsLeavesNothingToClose) {
  ASSERT_EQ(mkdir("config.db", 0755), 0);
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(cfgdb_open(1, 0), 1);
    EXPECT_EQ(cfgdb_begin(), 1);
    EXPECT_EQ(cfgdb_import_database("missing.xml", 0, nullptr, nullptr), 1);
    EXPECT_EQ(cfgdb_close(), 0);
  }
}

/* An open of config.db in a child process, killed by the test fault `action` at `step`. */
void open_killed_at(int step, int action) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cfgdb_test_upgrade_fault(step, action);
    cfgdb_open(1, 0);
    _exit(0);  // the fault did not fire
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// A process killed before or after any step of the upgrade loses nothing: the next open
// finds every row (upgraded or still to be upgraded).
TEST_F(CfgdbTest, UpgradeKilledAtAnyStepLosesNoRow) {
  for (int step : kSteps) {
    for (int action : {CFGDB_FAULT_KILL_BEFORE, CFGDB_FAULT_KILL_AFTER}) {
      SCOPED_TRACE("step " + std::to_string(step) + " action " + std::to_string(action));
      cfgdb_close();
      unlink("config.db");
      unlink("config-import.db");
      remove_xml_files();
      make_old_database("12345");

      ASSERT_NO_FATAL_FAILURE(open_killed_at(step, action));

      // Whatever was left under a final name is whole.
      expect_xml_files_whole();

      ASSERT_EQ(cfgdb_open(1, 0), 0);
      expect_old_rows_kept();
      expect_db_version(CFGDB_DB_VERSION);
      Sql s;
      EXPECT_EQ(s.one("SELECT COUNT(*) FROM USER WHERE id=1 AND username='Admin'"), "1");
      // The killed run's temporary files went with the next run's upgrade, if there was one.
      if (step < CFGDB_UPGRADE_STEP_COPY ||
          (step == CFGDB_UPGRADE_STEP_COPY && action == CFGDB_FAULT_KILL_BEFORE)) {
        EXPECT_EQ(temp_files(), std::vector<std::string>{});
      }
    }
  }
}

// A run killed while its temporary databases are in WAL mode (a snapshot of a config.db in that
// mode is) leaves their log and index beside them: the next upgrade removes them with the files.
TEST_F(CfgdbTest, AKilledUpgradeLeavesNoLogOfItsTemporaryDatabases) {
  make_old_database("12345");
  {
    Sql s;
    ASSERT_EQ(s.one("PRAGMA journal_mode=WAL"), "wal");
  }
  ASSERT_NO_FATAL_FAILURE(open_killed_at(CFGDB_UPGRADE_STEP_OPEN_IMPORT, CFGDB_FAULT_KILL_BEFORE));
  std::vector<std::string> left = temp_files();
  ASSERT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string &n) {
    return n.size() > 4 && n.substr(n.size() - 4) == "-wal";
  })) << "the killed run left no log to remove";

  ASSERT_EQ(cfgdb_open(1, 0), 0);
  expect_db_version(CFGDB_DB_VERSION);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

/* The temporary name of a database that the upgrade made, and a database of root's that only
** root may reach: the service user, owner of the data directory, puts a link to the latter in
** place of the former as soon as it appears. */
struct SwappedTemporary {
  std::string victim;
  bool swapped = false;
  static void hook(int step, void *arg) {
    auto *self = static_cast<SwappedTemporary *>(arg);
    if (step != CFGDB_UPGRADE_STEP_TEMP_FILE || self->swapped) return;
    for (const std::string &name : temp_files()) {
      if (name.compare(0, 15, ".config.db.tmp-") != 0 || name.size() != 27) continue;
      self->swapped = rename(name.c_str(), "moved-aside") == 0 &&
                      symlink(self->victim.c_str(), name.c_str()) == 0;
    }
  }
};

// A run as root works in a data directory of the service user as that user: SQLite opens a
// temporary database by name after the tool made it, and a link the service user swapped in
// meanwhile leads it to no file of root's.
TEST_F(CfgdbTest, ARunAsRootNeverWritesThroughALinkSwappedInForItsTemporaryDatabase) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand the data directory to another user";
  const uid_t kServiceUser = 65534;
  make_old_database("12345");
  ASSERT_EQ(mkdir("root-only", 0700), 0);
  SwappedTemporary swap;
  swap.victim = dir_ + "/root-only/victim.db";
  {
    Sql victim(swap.victim.c_str());
    victim.exec("CREATE TABLE secret(x); INSERT INTO secret VALUES ('root''s own')");
  }
  ASSERT_EQ(chmod(swap.victim.c_str(), 0600), 0);
  const std::string before = read_file(swap.victim);
  ASSERT_EQ(chmod(".", 0755), 0);
  ASSERT_EQ(chown(".", kServiceUser, kServiceUser), 0);
  ASSERT_EQ(chown("config.db", kServiceUser, kServiceUser), 0);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (platform_work_as_owner(".") != 0) _exit(2);
    cfgdb_test_upgrade_hook(SwappedTemporary::hook, &swap);
    cfgdb_open(1, 0);
    _exit(swap.swapped ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(read_file(swap.victim) == before);
  struct stat st;
  ASSERT_EQ(stat(swap.victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  Sql s;
  EXPECT_EQ(s.one("SELECT count(*) FROM sqlite_master WHERE name='secret'"), "0");
}

// ---- the upgrade next to other runs and other connections ----

// A connection that commits into config.db right before the copy, `times` times.
struct MeanwhileWriter {
  int times = 0;
  int port = 7099;
  static void write(int step, void *arg) {
    MeanwhileWriter *w = static_cast<MeanwhileWriter *>(arg);
    if (step != CFGDB_UPGRADE_STEP_COPY || w->times == 0) return;
    w->times--;
    Sql s;
    s.exec("UPDATE PARAM SET value='" + std::to_string(w->port++) + "' WHERE name='listen_port'");
  }
};

TEST_F(CfgdbTest, UpgradeStartsAgainWhenAnotherConnectionCommitsMeanwhile) {
  make_old_database("12345");
  MeanwhileWriter writer;
  writer.times = 1;
  cfgdb_test_upgrade_hook(MeanwhileWriter::write, &writer);
  ASSERT_EQ(cfgdb_open(1, 0), 0) << cfgdb_last_error();
  EXPECT_EQ(writer.times, 0);
  Sql s;
  EXPECT_EQ(s.one("SELECT value FROM PARAM WHERE name='listen_port'"), "7099");
  EXPECT_EQ(s.one("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
  // The first attempt's export is gone; the one that counts holds the write.
  ASSERT_EQ(export_files().size(), 1u);
  EXPECT_EQ(post_export_files().size(), 1u);
  EXPECT_NE(read_file(export_files()[0]).find(">7099<"), std::string::npos);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

// While an open upgrades config.db the configuration is not open yet: another thread of a host
// (which may be running, as around the import's reopen) is refused at every step, touching
// neither the old database nor the new one, and the upgrade goes through.
struct OtherThreadDuringUpgrade {
  std::vector<std::string> wrong;  // what was not refused, by step
  static void hook(int step, void *arg) {
    auto *t = static_cast<OtherThreadDuringUpgrade *>(arg);
    std::thread other([t, step] {
      std::vector<char> plan(cfgdb_row_size(TT_PLAN), 0);
      rowdb_put32(plan.data(), ROWDB_ROW_SIZE_OFFSET, (int32_t)plan.size());
      int port = 0;
      const std::pair<const char *, std::function<bool()>> operations[] = {
          {"insert", [&plan] { return cfgdb_insert_row(TT_PLAN, plan.data(), nullptr) == 0; }},
          {"begin", [] { return cfgdb_begin() == 1; }},
          {"parameter", [&port] { return cfgdb_get_listen_port(&port) == 1; }},
      };
      for (const auto &op : operations) {
        bool refused = op.second();
        std::string why = cfgdb_last_error();
        if (!refused || why != "database closed")
          t->wrong.push_back("step " + std::to_string(step) + ": " + op.first + ": " + why);
      }
    });
    other.join();
  }
};

TEST_F(CfgdbTest, OperationsOfAnotherThreadDuringAnUpgradeAreRefused) {
  make_old_database("12345");
  OtherThreadDuringUpgrade other;
  cfgdb_test_upgrade_hook(OtherThreadDuringUpgrade::hook, &other);
  ASSERT_EQ(cfgdb_open(1, 0), 0) << cfgdb_last_error();
  cfgdb_test_upgrade_hook(nullptr, nullptr);
  EXPECT_EQ(other.wrong, std::vector<std::string>{});
  EXPECT_EQ(cfgdb_in_transaction(), 0);
  Sql s;
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM PLAN"), "2");
  EXPECT_EQ(s.one("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
  ASSERT_EQ(cfgdb_begin(), 0);
  EXPECT_EQ(cfgdb_commit(), 0);
}

// Right before the copy: a directory at the post-export's name, or a commit into config.db
// (once), which abandons the copy.  Before each export: the temporary files found.
struct CopyTrouble {
  bool take_post_export_name = false;
  MeanwhileWriter writer;
  std::vector<std::vector<std::string>> temps_at_export;
  static void hook(int step, void *arg) {
    CopyTrouble *t = static_cast<CopyTrouble *>(arg);
    if (step == CFGDB_UPGRADE_STEP_EXPORT) t->temps_at_export.push_back(temp_files());
    if (step == CFGDB_UPGRADE_STEP_COPY && t->take_post_export_name) {
      std::string name = export_files().at(0);
      name.replace(name.size() - strlen("export.xml"), strlen("export.xml"), "post-export.xml");
      mkdir(name.c_str(), 0755);
    }
    MeanwhileWriter::write(step, &t->writer);
  }
};

// A post-export that cannot be put in place after the copy, written beside it or after it,
// leaves the upgrade done and says so; an attempt whose copy is abandoned leaves nothing of its
// post-export, nor of its new database, before the next attempt starts.
TEST_F(CfgdbTest, APostExportBesideTheCopyIsPutInPlaceOnlyAfterIt) {
  for (int overlap : {1, 0}) {
    for (bool changed : {false, true}) {
      SCOPED_TRACE(std::string(overlap ? "overlapped" : "one after the other") +
                   (changed ? ", copy abandoned once" : ", name taken"));
      cfgdb_close();
      unlink(CFGDB_CONFIG_FILE);
      remove_xml_files();
      for (const std::string &n : files_ending("-post-export.xml")) rmdir(n.c_str());
      make_old_database("12345");
      CopyTrouble trouble;
      trouble.take_post_export_name = !changed;
      trouble.writer.times = changed ? 1 : 0;
      g_post_notices.clear();
      cfgdb_set_notice(record_post_notice);
      cfgdb_test_upgrade_hook(CopyTrouble::hook, &trouble);
      int was = cfgdb_test_upgrade_overlap(overlap);
      EXPECT_EQ(cfgdb_open(1, 0), 0) << cfgdb_last_error();
      cfgdb_test_upgrade_overlap(was);
      cfgdb_test_upgrade_hook(nullptr, nullptr);
      cfgdb_set_notice(nullptr);
      expect_db_version(CFGDB_DB_VERSION);
      EXPECT_EQ(temp_files(), std::vector<std::string>{});
      ASSERT_EQ(trouble.temps_at_export.size(), changed ? 2u : 1u);
      EXPECT_EQ(trouble.temps_at_export.back(), std::vector<std::string>{});
      if (changed) {
        EXPECT_TRUE(g_post_notices.empty()) << g_post_notices.at(0);
        EXPECT_EQ(post_export_files().size(), 1u);
      } else {
        ASSERT_EQ(g_post_notices.size(), 1u);
        EXPECT_EQ(g_post_notices[0], "config.db was upgraded. The post-export file " +
                                         post_export_files().at(0) +
                                         " was not written: the name is taken");
      }
    }
  }
}

TEST_F(CfgdbTest, UpgradeOfADatabaseThatKeepsChangingGivesUpKeepingItsWrites) {
  make_old_database("12345");
  MeanwhileWriter writer;
  writer.times = 100;
  cfgdb_test_upgrade_hook(MeanwhileWriter::write, &writer);
  EXPECT_EQ(cfgdb_open(1, 0), 1);
  EXPECT_EQ(writer.times, 97);  // three attempts
  EXPECT_EQ(std::string(cfgdb_last_error()),
            "config.db was not upgraded and is kept as it was: other programs kept writing to "
            "it meanwhile");
  Sql s;
  EXPECT_EQ(s.one("SELECT value FROM PARAM WHERE name='listen_port'"), "7101");
  EXPECT_EQ(s.one("SELECT value FROM PARAM WHERE name='db_version'"), "12345");
  EXPECT_TRUE(files_ending(".xml").empty());
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

// ---- the upgrade on a nearly full disk ----

// A file system of `bytes` (tmpfs) mounted on the directory `dir` for the object's lifetime;
// mounted() is false where this process may not mount one (not root, or a container without the
// right to).
class SmallDisk {
 public:
  SmallDisk(const std::string &dir, size_t bytes) : dir_(dir) {
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk &) = delete;
  SmallDisk &operator=(const SmallDisk &) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A text with the time stamps of upgrade files ("db-YYYYMMDDhhmmss-") masked, so that runs of
// different seconds compare.
std::string without_stamps(std::string text) {
  for (size_t at = 0; (at = text.find("db-", at)) != std::string::npos; at += 3) {
    size_t end = at + 3;
    while (end < text.size() && end < at + 17 && isdigit((unsigned char)text[end])) end++;
    if (end == at + 17) text.replace(at + 3, 14, 14, 'X');
  }
  return text;
}

std::vector<std::string> g_disk_notices;
void record_disk_notice(const char *text) { g_disk_notices.push_back(without_stamps(text)); }

// How an upgrade on a small disk ended: the open's result and reason, its notices, config.db's
// db_version and content, and the names left in the directory (stamps masked).
struct DiskOutcome {
  bool mounted = false;
  int rc = -1;
  std::string why;
  std::vector<std::string> notices;
  std::string version;
  std::vector<std::string> content;
  std::vector<std::string> files;
  size_t export_bytes = 0;  // the export file's
  bool upgraded() const { return rc == 0 && version == "-1827387656"; }
};

void PrintTo(const DiskOutcome &o, std::ostream *os) {
  *os << "rc " << o.rc << " \"" << o.why << "\", version " << o.version << ", notices {";
  for (const std::string &n : o.notices) *os << " \"" << n << "\"";
  *os << " }, files {";
  for (const std::string &f : o.files) *os << " " << f;
  *os << " }, " << o.content.size() << " rows";
}

// Upgrades a copy of the database file `old_db` through cfgdb_open, in a directory of its own on
// a disk of `bytes`, with the upgrade's steps overlapped or not.
DiskOutcome upgrade_on_disk(const std::string &old_db, size_t bytes, bool overlap, time_t since) {
  static int runs = 0;
  DiskOutcome out;
  const std::string here = std::filesystem::current_path().string();
  const std::string sub = here + "/disk" + std::to_string(runs++);
  if (mkdir(sub.c_str(), 0755) != 0) return out;
  SmallDisk disk(sub, bytes);
  out.mounted = disk.mounted();
  if (!out.mounted || chdir(sub.c_str()) != 0) return out;
  // A disk too small for config.db itself upgrades nothing.
  if (orvo_test::write_file(CFGDB_CONFIG_FILE, read_file(here + "/" + old_db))) {
    g_disk_notices.clear();
    cfgdb_set_notice(record_disk_notice);
    int was = cfgdb_test_upgrade_overlap(overlap);
    out.rc = cfgdb_open(1, 0);
    cfgdb_test_upgrade_overlap(was);
    out.why = cfgdb_last_error();
    cfgdb_set_notice(nullptr);
    cfgdb_close();
    out.notices = g_disk_notices;
    out.version = Sql().one("SELECT value FROM PARAM WHERE name='db_version'");
    out.content = database_content(CFGDB_CONFIG_FILE, since);
    for (const std::string &n : files_ending(""))
      if (n != "." && n != "..") out.files.push_back(without_stamps(n));
    std::sort(out.files.begin(), out.files.end());
    for (const std::string &n : export_files()) out.export_bytes = read_file(n).size();
  }
  EXPECT_EQ(chdir(here.c_str()), 0);
  return out;
}

// Counts the copies of the upgrade and, when asked, fails the second one.
struct SecondCopy {
  int copies = 0;
  bool fails = false;
  static void count(int step, void *arg) {
    SecondCopy *c = static_cast<SecondCopy *>(arg);
    if (step != CFGDB_UPGRADE_STEP_COPY) return;
    if (++c->copies == 2 && c->fails)
      cfgdb_test_upgrade_fault(CFGDB_UPGRADE_STEP_COPY, CFGDB_FAULT_FAIL);
  }
};

// Side by side, the upgrade's steps hold more on the disk at once than one after the other: the
// snapshot of config.db with the new database that its export is fed into, the post-export with
// the copy (here written ahead of it, as a large one outpacing the copy is).  On the smallest
// disk on which the steps in order upgrade config.db, and on one with room for the first pair
// but not the second, the upgrade ends as the steps in order end it; when its copy fails again,
// that copy's reason is told.
TEST_F(CfgdbTest, AnUpgradeOnANearlyFullDiskEndsAsItsStepsInOrderEndIt) {
  make_old_database("12345");
  {
    Sql s;
    s.exec(
        "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 3100) "
        "INSERT INTO COMPANY SELECT i, 'company ' || i || ' ' || hex(randomblob(40)), i FROM n");
  }
  ASSERT_EQ(rename(CFGDB_CONFIG_FILE, "old.db"), 0);
  const time_t since = time(nullptr);

  // The smallest disk, to a page, found with the steps in order.
  size_t fails = 0, works = 64u << 20;
  DiskOutcome roomy = upgrade_on_disk("old.db", works, false, since);
  if (!roomy.mounted) GTEST_SKIP() << "no file system can be mounted here";
  ASSERT_TRUE(roomy.upgraded()) << ::testing::PrintToString(roomy);
  while (works - fails > 4096) {
    size_t mid = (fails + works) / 2 / 4096 * 4096;
    (upgrade_on_disk("old.db", mid, false, since).upgraded() ? works : fails) = mid;
  }

  struct Case {
    const char *name;
    size_t more;  // room beyond the smallest disk
    bool second_copy_fails;
    int copies;
  };
  const Case cases[] = {
      {"the new database fed by the export finds no room", 0, false, 1},
      {"the copy finds no room beside the post-export", roomy.export_bytes / 2, false, 2},
      {"the copy finds no room beside the post-export, then fails", roomy.export_bytes / 2, true,
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DiskOutcome in_order = upgrade_on_disk("old.db", works + c.more, false, since);
    ASSERT_TRUE(in_order.upgraded()) << ::testing::PrintToString(in_order);
    SecondCopy copy;
    copy.fails = c.second_copy_fails;
    cfgdb_test_upgrade_hook(SecondCopy::count, &copy);
    int was = cfgdb_test_post_export_ahead(1);
    DiskOutcome overlapped = upgrade_on_disk("old.db", works + c.more, true, since);
    cfgdb_test_post_export_ahead(was);
    cfgdb_test_upgrade_hook(nullptr, nullptr);
    cfgdb_test_upgrade_fault(0, 0);
    EXPECT_EQ(copy.copies, c.copies);
    if (!c.second_copy_fails) {
      EXPECT_EQ(overlapped.rc, in_order.rc) << overlapped.why;
      EXPECT_EQ(overlapped.why, in_order.why);
      EXPECT_EQ(overlapped.notices, in_order.notices);
      EXPECT_EQ(overlapped.version, in_order.version);
      EXPECT_TRUE(overlapped.content == in_order.content);
      EXPECT_EQ(overlapped.files, in_order.files);
    } else {
      EXPECT_EQ(overlapped.rc, 1);
      EXPECT_EQ(overlapped.why,
                "config.db was not upgraded and is kept as it was: Step 5 failed (test fault)");
      EXPECT_EQ(overlapped.version, "12345");
      EXPECT_EQ(overlapped.files, (std::vector<std::string>{"config.db", "config.db.lock"}));
    }
  }
}

// Limits the size of the files this process writes until the upgrade's copy starts: a stand-in
// for the room that the copy's journal holds while the copy runs and frees after it.
struct LimitUntilTheCopy {
  std::optional<orvo_test::FileSizeLimit> limit;
  static void lift(int step, void *arg) {
    if (step == CFGDB_UPGRADE_STEP_COPY) static_cast<LimitUntilTheCopy *>(arg)->limit.reset();
  }
};

// A post-export that could not be written beside the copy is written again after it, as the
// steps in order write it.
TEST_F(CfgdbTest, APostExportThatFailsBesideTheCopyIsWrittenAgainAfterIt) {
  make_old_database("12345");
  {
    // Plans gain a column in the upgrade, so that the post-export is the longer file.
    Sql s;
    s.exec(
        "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 3100) "
        "INSERT INTO PLAN SELECT i, 'plan ' || i, 'p' || i || '.png', i FROM n");
  }
  ASSERT_EQ(rename(CFGDB_CONFIG_FILE, "old.db"), 0);
  const std::string old = read_file("old.db");
  // The sizes of the two files, from an upgrade without a limit.
  ASSERT_EQ(mkdir("sizes", 0755), 0);
  ASSERT_EQ(chdir("sizes"), 0);
  write_file_at(CFGDB_CONFIG_FILE, old);
  ASSERT_EQ(cfgdb_open(1, 0), 0) << cfgdb_last_error();
  cfgdb_close();
  ASSERT_EQ(export_files().size(), 1u);
  ASSERT_EQ(post_export_files().size(), 1u);
  const off_t export_size = (off_t)read_file(export_files()[0]).size();
  ASSERT_GT((off_t)read_file(post_export_files()[0]).size(), export_size + 1);
  ASSERT_EQ(chdir(dir_.c_str()), 0);

  std::vector<std::string> notices[2], posted[2];
  for (int overlap : {0, 1}) {
    SCOPED_TRACE(overlap ? "overlapped" : "one after the other");
    const std::string sub = dir_ + "/run" + std::to_string(overlap);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(chdir(sub.c_str()), 0);
    write_file_at(CFGDB_CONFIG_FILE, old);
    g_disk_notices.clear();
    cfgdb_set_notice(record_disk_notice);
    LimitUntilTheCopy until;
    until.limit.emplace((rlim_t)export_size + 1);  // room for the export, not the post-export
    ASSERT_TRUE(until.limit->ok());
    cfgdb_test_upgrade_hook(LimitUntilTheCopy::lift, &until);
    int was_overlap = cfgdb_test_upgrade_overlap(overlap);
    int was_ahead = cfgdb_test_post_export_ahead(1);
    EXPECT_EQ(cfgdb_open(1, 0), 0) << cfgdb_last_error();
    cfgdb_test_post_export_ahead(was_ahead);
    cfgdb_test_upgrade_overlap(was_overlap);
    cfgdb_test_upgrade_hook(nullptr, nullptr);
    cfgdb_set_notice(nullptr);
    EXPECT_FALSE(until.limit.has_value());
    cfgdb_close();
    notices[overlap] = g_disk_notices;
    for (const std::string &n : post_export_files()) posted[overlap].push_back(read_file(n));
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  EXPECT_EQ(notices[1], notices[0]);
  EXPECT_EQ(posted[0].size(), 1u);
  EXPECT_TRUE(posted[1] == posted[0]);
}

// Right before the copy: a commit into config.db (once) or a failure of the copy, as asked, and a
// directory at config.db-shm, which a copy in rollback-journal mode never opens and every open
// of config.db refuses.
struct NoReopen {
  MeanwhileWriter writer;
  bool copy_fails = false;
  static void hook(int step, void *arg) {
    NoReopen *n = static_cast<NoReopen *>(arg);
    if (step != CFGDB_UPGRADE_STEP_COPY) return;
    MeanwhileWriter::write(step, &n->writer);
    if (n->copy_fails) cfgdb_test_upgrade_fault(CFGDB_UPGRADE_STEP_COPY, CFGDB_FAULT_FAIL);
    mkdir("config.db-shm", 0755);
  }
};

// An upgrade after whose copy config.db cannot be opened again fails the open, saying so after
// what became of config.db, and leaves the handle closed, as any open that failed does.
TEST_F(CfgdbTest, AnOpenWhoseUpgradeCannotReopenConfigDbFailsSayingWhy) {
  struct Case {
    const char *name;
    int commits;
    bool copy_fails;
    const char *version;
    const char *why;
  };
  const char kReopen[] = "config.db cannot be opened: config.db-shm is not a regular file";
  const Case cases[] = {
      {"copied", 0, false, "-1827387656", "config.db was upgraded. "},
      {"a commit meanwhile", 1, false, "12345",
       "config.db was not upgraded and is kept as it was: config.db was changed by another "
       "connection. "},
      {"the copy failed", 0, true, "12345",
       "config.db was not upgraded and is kept as it was: Step 5 failed (test fault). "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cfgdb_close();
    rmdir("config.db-shm");
    unlink(CFGDB_CONFIG_FILE);
    remove_xml_files();
    make_old_database("12345");
    NoReopen trouble;
    trouble.writer.times = c.commits;
    trouble.copy_fails = c.copy_fails;
    cfgdb_test_upgrade_hook(NoReopen::hook, &trouble);
    EXPECT_EQ(cfgdb_open(1, 0), 1);
    cfgdb_test_upgrade_hook(nullptr, nullptr);
    cfgdb_test_upgrade_fault(0, 0);
    EXPECT_EQ(std::string(cfgdb_last_error()), std::string(c.why) + kReopen);
    EXPECT_EQ(cfgdb_handle.db, nullptr);
    EXPECT_EQ(cfgdb_begin(), 1);
    EXPECT_EQ(Sql().one("SELECT value FROM PARAM WHERE name='db_version'"), c.version);
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
  }
  rmdir("config.db-shm");
}

// An upgrade that the import refuses for what the file holds is not made again with the steps
// one after the other: they would read the same bytes.
TEST_F(CfgdbTest, AnUpgradeThatTheImportRefusesIsMadeOnce) {
  make_old_database("12345");
  Sql().exec("INSERT INTO COMPANY VALUES (4294967296, 'beyond 32 bits', 0)");
  struct Exports {
    int count = 0;
    static void look(int step, void *arg) {
      if (step == CFGDB_UPGRADE_STEP_EXPORT) static_cast<Exports *>(arg)->count++;
    }
  } exports;
  cfgdb_test_upgrade_hook(Exports::look, &exports);
  EXPECT_EQ(cfgdb_open(1, 0), 1);
  cfgdb_test_upgrade_hook(nullptr, nullptr);
  EXPECT_NE(std::string(cfgdb_last_error()).find("does not fit 32 bits"), std::string::npos)
      << cfgdb_last_error();
  EXPECT_EQ(exports.count, 1);
  expect_db_version(12345);
}

// A connection that stays open on config.db, as a server's does, in a journal mode of its own
// (wal is stored in the file), and commits a new company at every step of the upgrade after
// the export began.
struct ServerConnection {
  Sql sql;
  int next_id = 500;
  std::vector<std::string> written;
  explicit ServerConnection(const std::string &mode) {
    sql.exec("PRAGMA journal_mode=" + mode);
    sqlite3_busy_timeout(sql.db, 60000);
  }
  static void write(int step, void *arg) {
    if (step < CFGDB_UPGRADE_STEP_OPEN_IMPORT || step > CFGDB_UPGRADE_STEP_COPY) return;
    ServerConnection *c = static_cast<ServerConnection *>(arg);
    std::string id = std::to_string(c->next_id++);
    c->sql.exec("INSERT INTO COMPANY VALUES (" + id + ", 'written meanwhile', 0)");
    c->written.push_back(id);
  }
};

TEST_F(CfgdbTest, UpgradeLosesNoCommitOfAnotherConnectionInAnyJournalMode) {
  for (const char *mode : {"delete", "truncate", "persist", "memory", "off", "wal"}) {
    SCOPED_TRACE(mode);
    cfgdb_close();
    for (const std::string &n : files_ending("")) {
      if (n != "." && n != ".." && n != CFGDB_LOCK_FILE) unlink(n.c_str());
    }
    make_old_database("12345");
    ServerConnection server(mode);
    cfgdb_test_upgrade_hook(ServerConnection::write, &server);
    int rc = cfgdb_open(1, 0);
    cfgdb_test_upgrade_hook(nullptr, nullptr);
    Sql s;
    // Every commit survives, whether the upgrade went through or gave up.
    for (const std::string &id : server.written)
      EXPECT_EQ(s.one("SELECT name FROM COMPANY WHERE id=" + id), "written meanwhile") << id;
    EXPECT_EQ(rc, 1) << "an upgrade whose config.db kept changing cannot succeed";
    EXPECT_EQ(std::string(cfgdb_last_error()),
              "config.db was not upgraded and is kept as it was: other programs kept writing to "
              "it meanwhile");
    EXPECT_EQ(s.one("SELECT value FROM PARAM WHERE name='db_version'"), "12345");
    expect_old_rows_kept();
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
  }
}

TEST_F(CfgdbTest, UpgradeOfAWalDatabaseBesideAnIdleConnectionGoesThrough) {
  make_old_database("12345");
  ServerConnection server("wal");
  ASSERT_EQ(cfgdb_open(1, 0), 0) << cfgdb_last_error();
  Sql s;
  EXPECT_EQ(s.one("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
  expect_old_rows_kept();
  // The server's connection sees the new content.
  EXPECT_EQ(server.sql.one("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
}

std::vector<std::string> g_notices;
void record_notice(const char *text) { g_notices.push_back(text); }

TEST_F(CfgdbTest, UpgradeWaitsForTheReplacementLockAndReadsTheVersionAgain) {
  make_old_database("12345");
  cfgdb_set_notice(record_notice);
  g_notices.clear();
  cfgdb_test_lock_wait(400, 100);
  // Another run holds the lock (a descriptor of its own is another holder).
  int other = platform_file_open_lock(CFGDB_LOCK_FILE);
  ASSERT_GE(other, 0);
  ASSERT_EQ(platform_file_try_lock(other), 0);
  EXPECT_EQ(cfgdb_open(1, 0), 1);
  EXPECT_EQ(std::string(cfgdb_last_error()),
            "config.db was not upgraded: Another run holds the data directory: config.db was not "
            "replaced after waiting 10 minutes");
  EXPECT_EQ(g_notices, std::vector<std::string>{"Waiting for another run to finish replacing "
                                                "config.db (at most 10 minutes)..."});
  expect_old_rows_kept();
  EXPECT_TRUE(files_ending(".xml").empty());
  cfgdb_close();

  // That run upgrades meanwhile and lets go: this one finds the new version and leaves it.
  cfgdb_test_lock_wait(30000, 100);
  std::thread holder([other] {
    usleep(300 * 1000);
    Sql s;
    s.exec("UPDATE PARAM SET value='-1827387656' WHERE name='db_version'");
    platform_file_unlock(other);
  });
  EXPECT_EQ(cfgdb_open(1, 0), 0);
  holder.join();
  close(other);
  EXPECT_TRUE(files_ending(".xml").empty());
  Sql s;
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM OLD_STUFF"), "1");  // not upgraded by this run
  cfgdb_test_lock_wait(600000, 3000);
  cfgdb_set_notice(nullptr);

  // The lock is taken again inside itself (the import's reopen), and kept across the count.
  ASSERT_EQ(cfgdb_replace_lock(), 0);
  ASSERT_EQ(cfgdb_replace_lock(), 0);
  int probe = platform_file_open_lock(CFGDB_LOCK_FILE);
  EXPECT_EQ(platform_file_try_lock(probe), 1);
  cfgdb_replace_unlock();
  EXPECT_EQ(platform_file_try_lock(probe), 1);
  cfgdb_replace_unlock();
  EXPECT_EQ(platform_file_try_lock(probe), 0);
  close(probe);
}

// Rows that an upgrade or an import leaves out reach a host through its notice, in the line the
// tool prints: here names made UNIQUE since the old schema, and an id given twice.
TEST_F(CfgdbTest, RowsLeftOutAreToldToTheHost) {
  make_old_database("12345");
  {
    Sql s;
    s.exec("CREATE TABLE USER (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT)");
    s.exec("INSERT INTO USER VALUES (20, 'same'), (21, 'same')");
  }
  g_notices.clear();
  cfgdb_set_notice(record_notice);
  EXPECT_EQ(cfgdb_open(1, 0), 0) << cfgdb_last_error();
  std::vector<std::string> exports = export_files();
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(g_notices, std::vector<std::string>{"1 row of the file could not be stored and was "
                                                "left out: USER; it stays in " +
                                                exports[0]});
  expect_old_rows_kept();

  g_notices.clear();
  std::string rows;
  for (const char *name : {"a", "b", "c"})
    rows += std::string(
                "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"id\">7</KX4ServerColumn>\n"
                "\t\t<KX4ServerColumn name=\"name\">") +
            name + "</KX4ServerColumn>\n\t</KX4ServerRow>\n";
  write_file_at("twice.xml",
                "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"1\">\n"
                "<KX4ServerTable name=\"COMPANY\">\n" +
                    rows + "</KX4ServerTable>\n</KX4ServerDatabase>\n");
  EXPECT_EQ(cfgdb_import_database("twice.xml", 0, nullptr, nullptr), 0) << cfgdb_last_error();
  EXPECT_EQ(g_notices, std::vector<std::string>{
                           "2 rows of the file could not be stored and were left out: COMPANY"});
  cfgdb_set_notice(nullptr);
  EXPECT_EQ(Sql().one("SELECT id, name FROM COMPANY"), "7|a");
}

TEST_F(CfgdbTest, ExportNamesThatAreTakenAreNeverReplaced) {
  make_old_database("12345");
  // Links at the export names of the next two seconds, a file at the post-export of the third.
  time_t now = time(nullptr);
  write_file_at("outside", "not yours");
  for (int d = 0; d < 2; d++) symlink("outside", name_at("export", now + d).c_str());
  write_file_at(name_at("post-export", now + 2), "someone else's");
  ASSERT_EQ(cfgdb_open(1, 0), 0) << cfgdb_last_error();
  EXPECT_EQ(read_file("outside"), "not yours");
  EXPECT_EQ(read_file(name_at("post-export", now + 2)), "someone else's");
  // Both files of the upgrade carry one second, the first for which both names were free.
  std::vector<std::string> exports, posts;
  for (const std::string &n : export_files()) {
    struct stat st;
    if (lstat(n.c_str(), &st) == 0 && S_ISREG(st.st_mode)) exports.push_back(n);
  }
  for (const std::string &n : post_export_files()) {
    if (read_file(n) != "someone else's") posts.push_back(n);
  }
  ASSERT_EQ(exports.size(), 1u);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(exports[0].substr(0, 17), posts[0].substr(0, 17));
  EXPECT_GT(exports[0], name_at("export", now + 2));
  EXPECT_EQ(xml_version(read_file(exports[0])), "12345");
}

TEST_F(CfgdbTest, FilesBesideConfigDbTakeItsMode) {
  make_old_database("12345");
  ASSERT_EQ(chmod("config.db", 0600), 0);
  umask(0);
  // What lies in the directory right before the copy: the new database among it.
  struct Seen {
    std::vector<std::pair<std::string, mode_t>> files;
    static void look(int step, void *arg) {
      if (step != CFGDB_UPGRADE_STEP_COPY) return;
      for (const std::string &n : files_ending("")) {
        struct stat st;
        if (n != "." && n != ".." && lstat(n.c_str(), &st) == 0)
          static_cast<Seen *>(arg)->files.emplace_back(n, st.st_mode & 07777);
      }
    }
  } seen;
  cfgdb_test_upgrade_hook(Seen::look, &seen);
  ASSERT_EQ(cfgdb_open(1, 0), 0);
  bool saw_new_database = false;
  for (const auto &f : seen.files) {
    EXPECT_EQ(f.second, 0600u) << f.first;
    if (f.first.rfind(".config.db.tmp-", 0) == 0) saw_new_database = true;
  }
  EXPECT_TRUE(saw_new_database);
  for (const std::string &n : files_ending("")) {
    struct stat st;
    if (n == "." || n == "..") continue;
    ASSERT_EQ(lstat(n.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << n;
  }
  EXPECT_EQ(export_files().size(), 1u);
  EXPECT_TRUE(file_exists(CFGDB_LOCK_FILE));
}

TEST_F(CfgdbTest, ExportCommandWritesOneSnapshotAndRemovesWhatGoneRunsLeft) {
  char name[64] = "untouched";
  EXPECT_EQ(cfgdb_export_database(name, sizeof name), CFGDB_EXPORT_NO_DATABASE);
  EXPECT_EQ(files_ending(""), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(std::string(name).substr(0, 3), "db-");

  ASSERT_EQ(cfgdb_open(1, 0), 0);
  cfgdb_close();
  remove_xml_files();
  // Left by runs that are gone: a cut export, a database and its journal.
  write_file_at(".db-20240101000000-export.xml.tmp-0123456789ab", "<?xml version=\"1.0\"?>\n");
  write_file_at(".config.db.tmp-0123456789ab", "half a database");
  write_file_at(".config.db.tmp-0123456789ab-journal", "its journal");
  {
    Sql s;
    s.exec("UPDATE PARAM SET value='7111' WHERE name='listen_port'");
  }
  ASSERT_EQ(cfgdb_export_database(name, sizeof name), CFGDB_EXPORT_OK) << cfgdb_last_error();
  EXPECT_EQ(export_files(), std::vector<std::string>{name});
  std::string xml = read_file(name);
  EXPECT_EQ(xml_version(xml), "-1827387656");
  EXPECT_NE(xml.find(">7111<"), std::string::npos);
  expect_xml_files_whole();
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

// ---- rules ----

TEST_F(CfgdbTest, UsernameAndPasswordRules) {
  EXPECT_EQ(cfgdb_check_username("a"), 0);
  EXPECT_EQ(cfgdb_check_username("abcdefghijklmnop"), 0);  // 16
  EXPECT_EQ(cfgdb_check_username(""), -1);
  EXPECT_EQ(cfgdb_check_username("abcdefghijklmnopq"), -1);  // 17
  EXPECT_EQ(cfgdb_check_username("with blank!"), 0);         // characters are not tested

  EXPECT_EQ(cfgdb_check_password("4q"), 0);
  EXPECT_EQ(cfgdb_check_password(std::string(32, 'Z').c_str()), 0);
  EXPECT_EQ(cfgdb_check_password("a-_09zAZ"), 0);
  EXPECT_EQ(cfgdb_check_password("x"), -1);
  EXPECT_EQ(cfgdb_check_password(std::string(33, 'Z').c_str()), -1);
  EXPECT_EQ(cfgdb_check_password("ab cd"), -1);
  EXPECT_EQ(cfgdb_check_password("abc!"), -1);
  EXPECT_EQ(cfgdb_check_password("ab\xe9"), -1);

  int accepted = 0;
  for (int c = 1; c < 256; c++)
    if (cfgdb_check_password_char(static_cast<char>(c)) == 0) accepted++;
  EXPECT_EQ(accepted, 26 + 26 + 10 + 2);
  EXPECT_EQ(cfgdb_check_password_char('\x80'), -1);
  EXPECT_EQ(cfgdb_check_password_char('.'), -1);
}

}  // namespace
