/*
** open_bench: the installation.  Every table of a configuration database of real size, filled
** with deterministic pseudo-random rows, so that every run builds the same database.
*/
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "bench_support.h"
#include "open_bench.h"
#include "rowdb/rowdb.h"

namespace open_bench {

namespace {

// Shape of the installation; the two call logs get the row count given on the command line.
const int kPlans = 8;
const int kGroups = 50;
const int kLifts = 2000;
const int kUsers = 200;  // besides "Admin", which the tool makes (id 1)
const int kUserLifts = 1500;
const int kGroupUsers = 400;
const int kGroupPlans = 40;
const int kShafts = 600;
const int kTasks = 6;
const int kOutgoingCalls = 20000;
const int kErrorCalls = 5000;
// fill_call_log caps this at rows, so a run with 100 rows makes 100 dangling alarm calls and 100
// dangling checking calls.
const int kDanglingPerLog = 300;  // in each of ALARM_CALL and CHECKING_CALL
// The table size divided by this gives the period of the dangling rows. USER_LIFT has 1500 / 5 =
// 300, so rows k = 7, 307, 607, 907 and 1207 dangle, which is five rows.
const int kDanglingSmall = 5;     // in USER_LIFT, LIFT_GROUP_USER and OUTGOING_CALL each

// A fixed seed, and every value below comes from this one sequence. The database is the same on
// each run only while the calls to pick and rnd keep their order, so adding, removing or moving
// one call changes every later row.
bench_support::Xorshift g_rng(0x2545F4914F6CDD1Dull);
uint64_t rnd() { return g_rng.next(); }
// Returns a value in [0, n). n must be at least 1, because n = 0 would take a modulo by zero.
int pick(int n) { return (int)(rnd() % (uint64_t)n); }
template <size_t N>
const char *pick(const char *const (&list)[N]) {
  return list[rnd() % N];
}

const char *const kFirstNames[] = {"Jan",   "Petr",  "Eva",   "Jana",  "Martin", "Lucie",
                                   "Tomas", "Karel", "Marie", "Pavel", "Anna",   "Jiri",
                                   "Hana",  "Josef", "Lenka", "David", "Tereza", "Michal"};
const char *const kSurnames[] = {"Novak",  "Svoboda", "Novotny", "Dvorak", "Cerny", "Prochazka",
                                 "Kucera", "Vesely",  "Horak",   "Nemec",  "Marek", "Pospisil",
                                 "Hajek",  "Jelinek", "Kral",    "Ruzicka"};
const char *const kStreets[] = {"Vinohradska", "Korunni",  "Na Prikope", "Dlouha",
                                "Belehradska", "Sokolska", "Husova",     "Palackeho",
                                "Masarykova",  "Nadrazni", "Skolni",     "Zahradni"};
const char *const kCities[] = {"Praha",   "Brno",           "Ostrava",   "Plzen", "Olomouc",
                               "Liberec", "Hradec Kralove", "Pardubice", "Zlin",  "Jihlava"};
const char *const kCompanies[] = {"Lift Service s.r.o.",   "Vytahy Morava a.s.", "City Elevators",
                                  "Dispatch Centre North", "Facility Care",      ""};
// The shared notes with an empty one twice as often.
const char *const kAlarmNotes[] = {bench_support::kAlarmNotes[0], bench_support::kAlarmNotes[1],
                                   bench_support::kAlarmNotes[2], bench_support::kAlarmNotes[3],
                                   bench_support::kAlarmNotes[4], "",
                                   bench_support::kAlarmNotes[5], bench_support::kAlarmNotes[6]};
// Four of the seven entries are "OK", so about 4 in 7 checking calls succeed. fill_call_log tells
// success by the first letter 'O'.
const char *const kCheckResults[] = {"OK", "OK", "OK", "OK", "No answer", "Busy", "Line error"};
const char *const kOutgoingNotes[] = {"Technician informed", "Owner called back", "",
                                      "Left a message", "Rescue team on the way"};

/* One prepared INSERT with explicit column names; values are bound in column order and run()
** checks that each was given exactly once. */
class Insert {
 public:
  // Builds, for example, INSERT INTO PLAN ("id", "name") VALUES (?, ?) with one ? per column. The
  // column names are quoted but the table name is not. A failed prepare dies, so every Insert that
  // exists holds a prepared statement.
  Insert(sqlite3 *db, const char *table, std::initializer_list<const char *> columns)
      : db_(db), table_(table), columns_((int)columns.size()) {
    std::string sql = std::string("INSERT INTO ") + table + " (";
    std::string marks;
    for (const char *c : columns) {
      if (!marks.empty()) {
        sql += ", ";
        marks += ", ";
      }
      sql += '"';
      sql += c;
      sql += '"';
      marks += '?';
    }
    sql += ") VALUES (" + marks + ")";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK)
      die("%s: %s", sql.c_str(), sqlite3_errmsg(db));
  }
  ~Insert() { sqlite3_finalize(st_); }
  Insert(const Insert &) = delete;
  Insert &operator=(const Insert &) = delete;

  // Binds the next placeholder. Placeholders are numbered from 1, so ++bound_ happens before the
  // bind. Binding past the last column is not refused here, but run() catches the surplus.
  Insert &i(long long v) {
    sqlite3_bind_int64(st_, ++bound_, v);
    return *this;
  }
  Insert &t(const char *text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once. The temporaries returned by fmt can
    // therefore be destroyed before run().
    sqlite3_bind_text(st_, ++bound_, text, -1, SQLITE_TRANSIENT);
    return *this;
  }
  Insert &t(const std::string &text) { return t(text.c_str()); }
  // The count check stops a row with a forgotten or extra value. sqlite3_reset keeps the old
  // bindings, so without the check a missing value would silently reuse the previous row's value.
  // bound_ returns to 0 for the next row.
  void run() {
    if (bound_ != columns_) die("%s: %d values for %d columns", table_, bound_, columns_);
    if (sqlite3_step(st_) != SQLITE_DONE) die("insert into %s: %s", table_, sqlite3_errmsg(db_));
    sqlite3_reset(st_);
    bound_ = 0;
  }

 private:
  sqlite3 *db_;
  const char *table_;
  int columns_;
  int bound_ = 0;
  sqlite3_stmt *st_ = nullptr;
};

// Output longer than 511 characters is cut off by vsnprintf, not rejected.
std::string fmt(const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

/* A password column as the tool stores it: enciphered, never plain. */
std::string stored_password(const std::string &plain) {
  // size starts as the capacity of hex, terminator included, and any nonzero return from
  // rowdb_pwd_encrypt ends the benchmark.
  char hex[ROWDB_PWD_HEX_MAX + 1];
  int size = (int)sizeof hex;
  if (rowdb_pwd_encrypt(plain.c_str(), hex, &size) != 0) die("cannot encipher a password");
  return std::string("PWD:") + hex;
}

std::string random_secret() {
  // Letters and digits without l, o, I, O, 0 and 1. The length is 8 + pick(5), so 8 to 12
  // characters, and sizeof - 1 leaves out the terminating NUL.
  static const char kChars[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string s;
  int n = 8 + pick(5);
  for (int k = 0; k < n; k++) s += kChars[pick((int)sizeof kChars - 1)];
  return s;
}

/* Some time between 2020 and 2023: every stored timestamp lies well before the runs. */
long long past_time(long i, long spread) { return 1580000000LL + (i * 31LL) % spread; }

// Gives 1..201: the tool's Admin (id 1) and the ids 2..201 that fill_users writes.
long long some_user() { return 1 + pick(kUsers + 1); }  // Admin included
// Gives 1..2000, which are exactly the ids fill_lifts writes. Most fills index the Installation
// vectors with this value minus 1.
long long some_lift() { return 1 + pick(kLifts); }

void fill_plans(sqlite3 *db) {
  Insert plan(db, "PLAN", {"id", "name", "file_name", "timestamp", "state"});
  for (int p = 1; p <= kPlans; p++) {
    // Cycles through the ten cities: plan 1 is "Brno", and plan 10 would wrap to "Praha".
    const char *city = kCities[p % (sizeof kCities / sizeof kCities[0])];
    plan.i(p)
        .t(fmt("%s site plan %d", city, p))
        .t(fmt("plans/plan-%02d.png", p))
        .i(past_time(p, 1000))
        .i(0)
        .run();
  }
}

/* Some groups nest in others; a few of them have a plan. */
void fill_lift_groups(sqlite3 *db) {
  Insert group(db, "LIFT_GROUP",
               {"id", "name", "lift_group", "lift_type", "lift_address", "lift_plan",
                "tel_num_checking_call_periodicity", "tel_num_alarm_call_resp_type",
                "tel_num_checking_call_resp_type", "sch_first_run", "sch_attempts", "timestamp",
                "license_users", "license_intercoms"});
  for (int g = 1; g <= kGroups; g++) {
    // A parent is only given to groups after the fifth, and only from 1..g-1, so a group never
    // names itself or a later group and the nesting has no cycle.
    long long parent = (g > 5 && pick(3) == 0) ? 1 + pick(g - 1) : 0;  // a few nested groups
    // About a quarter of the groups get 0 (no plan); the rest get a plan id in 1..8.
    long long lift_plan = pick(4) == 0 ? 0 : 1 + pick(kPlans);
    group.i(g)
        .t(fmt("%s %s %02d", pick(kCities), pick(kStreets), g))
        .i(parent)
        .i(pick(3))
        .t(fmt("%s %d, %s", pick(kStreets), 1 + pick(120), pick(kCities)))
        .i(lift_plan)
        .i(24 * (1 + pick(7)))
        .i(pick(3))
        .t(pick(4) == 0 ? "DTMF" : "VOICE")
        .i(past_time(g, 100000))
        .i(3)
        .i(past_time(g, 2000))
        .i(10 + pick(50))
        .i(20 + pick(200))
        .run();
  }

  // The pairs are random, so the same group and plan pair can appear more than once.
  Insert group_plan(db, "LIFT_GROUP_PLAN", {"lift_group_id", "plan_id", "state", "timestamp"});
  for (int k = 0; k < kGroupPlans; k++)
    group_plan.i(1 + pick(kGroups)).i(1 + pick(kPlans)).i(0).i(past_time(k, 5000)).run();
}

/* Every lift with its telephone number, code, serial number and one of a few passwords. */
void fill_lifts(sqlite3 *db, Installation *in) {
  Insert tel(db, "LIFT_TEL_NUM",
             {"id", "tel_num", "checking_call_periodicity", "lift_checking_call_resp_type",
              "last_checking_call", "lift_alarm_call_resp_type", "last_alarm_call",
              "last_checking_call_result_string", "last_checking_call_result", "timestamp", "state",
              "checking_call_direction"});
  Insert lift(db, "LIFT",
              {"id",
               "name",
               "password",
               "lift_id",
               "ip_address",
               "description",
               "address",
               "geocode",
               "local_plan",
               "lift_group",
               "lift_type",
               "lift_auth_type",
               "plan",
               "plan_pos_x",
               "plan_pos_y",
               "tel_num",
               "sn_num",
               "download_cam_image",
               "report_was_sent",
               "rescue_active",
               "last_rescue_action_error_call",
               "last_battery_failed_error_call",
               "last_stucked_button_error_call",
               "last_audio_error_call",
               "rescue_enabled",
               "timestamp"});
  std::vector<std::string> lift_secrets;
  // The 2,000 lifts share 16 enciphered secrets, lift l using lift_secrets[l % 16], so
  // rowdb_pwd_encrypt runs 16 times instead of 2,000.
  for (int k = 0; k < 16; k++) lift_secrets.push_back(stored_password(random_secret()));
  for (int l = 1; l <= kLifts; l++) {
    // Numbers are unique by construction: the lift's index is in them.
    std::string number = fmt("+420 6%02d %03d %03d", (l - 1) / 1000, (l - 1) % 1000, pick(1000));
    std::string code = fmt("L-%05d", l);
    std::string sn = fmt("SN-%08X", (unsigned)rnd());
    // The three vectors are indexed by lift id - 1. Every later fill that names a lift by id reads
    // its number, code or serial number from here, so fill_lifts must run before them.
    in->lift_tel.push_back(number);
    in->lift_code.push_back(code);
    in->lift_sn.push_back(sn);
    tel.i(l)
        .t(number)
        .i(24)
        .t("VOICE")
        .i(past_time(l, 86400))
        .i(pick(3))
        .i(past_time(l, 90000))
        .t(pick(kCheckResults))
        .i(pick(4))
        .i(past_time(l, 100000))
        .i(0)
        .i(pick(2))
        .run();
    const char *city = pick(kCities);
    const char *street = pick(kStreets);
    // About one lift in five has no plan (0); its plan position is then written as 0, 0.
    long long plan_id = pick(5) == 0 ? 0 : 1 + pick(kPlans);
    lift.i(l)
        .t(fmt("%.12s %d/%d", street, 1 + pick(150), 1 + pick(4)))
        .t(lift_secrets[l % lift_secrets.size()])
        .t(code)
        .t(fmt("10.%d.%d.%d", pick(256), pick(256), 1 + pick(254)))
        .t(pick(3) == 0 ? "Passenger lift, 8 persons" : "Passenger lift")
        .t(fmt("%s %d, %s", street, 1 + pick(150), city))
        .t(fmt("%.5f,%.5f", 49.0 + pick(200000) / 100000.0, 14.0 + pick(400000) / 100000.0))
        .t(pick(2) == 0 ? "" : fmt("Entrance %c", 'A' + pick(4)))
        .i(1 + pick(kGroups))
        .i(pick(4))
        .i(pick(2))
        .i(plan_id)
        .i(plan_id ? pick(1000) : 0)
        .i(plan_id ? pick(800) : 0)
        .i(l)
        .t(sn)
        .i(pick(2))
        .i(0)
        .i(0)
        .i(0)
        .i(0)
        .i(0)
        .i(0)
        .i(1)
        .i(past_time(l, 200000))
        .run();
  }
}

void fill_users(sqlite3 *db, Installation *in) {
  Insert user(db, "USER",
              {"id",
               "username",
               "password",
               "firstname",
               "surname",
               "tel_num",
               "email",
               "description",
               "user_flags",
               "company",
               "role",
               "is_online",
               "last_time_online",
               "sip_domain",
               "sip_username",
               "sip_password",
               "timestamp",
               "sip_server",
               "sip_registrar",
               "sip_reg_timeout",
               "sip_rtp_type",
               "sip_transport_type",
               "sip_rtp_port",
               "sip_port",
               "sip_use_local"});
  // Ids start at 2 because id 1 is the tool's Admin, and check_new_database checks that it exists.
  for (int u = 2; u <= kUsers + 1; u++) {
    const char *first = pick(kFirstNames);
    const char *sur = pick(kSurnames);
    // The initial is lowered by adding 32, then the loop lowers the rest. Eva Novak with u = 5
    // gives "eNovak005" and then "enovak005". The three-digit u keeps each name unique.
    std::string name = fmt("%c%s%03d", first[0] + ('a' - 'A'), sur, u);  // unique by the index
    for (char &c : name) c = (char)((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
    bool sip = pick(4) == 0;
    user.i(u)
        .t(name)
        .t(stored_password(random_secret()))
        .t(first)
        .t(sur)
        .t(fmt("+420 7%02d %03d %03d", pick(100), pick(1000), pick(1000)))
        .t(name + "@example.com")
        .t(pick(3) == 0 ? "Night shift" : "")
        .i(0)
        .t(pick(kCompanies))
        .i(in->roles[(size_t)pick((int)in->roles.size())])
        .i(0)
        .i(past_time(u, 3000000))
        .t(sip ? "sip.example.com" : "")
        .t(sip ? name : "")
        .t("")
        .i(past_time(u, 300000))
        .t(sip ? "sip.example.com" : "")
        .t(sip ? "sip.example.com" : "")
        .i(sip ? 3600 : 0)
        .i(0)
        .i(0)
        .i(sip ? 4000 : 0)
        .i(sip ? 5060 : 0)
        .i(0)
        .run();
  }
}

/* Users linked to lifts and to lift groups; a few links name a user or a group that does not
** exist. */
void fill_user_links(sqlite3 *db, Installation *in) {
  Insert user_lift(db, "USER_LIFT", {"user_id", "lift_id", "state", "timestamp"});
  for (int k = 0; k < kUserLifts; k++) {
    // Dangling rows name user 90000 + k, for example 90007, far beyond the 201 users.
    bool dangle = k % (kUserLifts / kDanglingSmall) == 7;
    user_lift.i(dangle ? 90000 + k : some_user()).i(some_lift()).i(0).i(past_time(k, 9000)).run();
    in->dangling_made += dangle;
  }
  Insert group_user(db, "LIFT_GROUP_USER", {"lift_group_id", "user_id", "state", "timestamp"});
  for (int k = 0; k < kGroupUsers; k++) {
    // 400 / 5 = 80, so rows k = 3, 83, 163, 243 and 323 name groups 5003 to 5323; only 50 groups
    // exist.
    bool dangle = k % (kGroupUsers / kDanglingSmall) == 3;
    group_user.i(dangle ? 5000 + k : 1 + pick(kGroups))
        .i(some_user())
        .i(0)
        .i(past_time(k, 9000))
        .run();
    in->dangling_made += dangle;
  }
}

void fill_shafts(sqlite3 *db) {
  Insert shaft(db, "SHAFT",
               {"number", "description", "address", "geocode", "local_plan", "plan", "plan_pos_x",
                "plan_pos_y", "lift", "state", "timestamp"});
  for (int k = 0; k < kShafts; k++) {
    shaft.i(1 + pick(4))
        .t(fmt("Shaft %c", 'A' + pick(4)))
        .t(fmt("%s %d, %s", pick(kStreets), 1 + pick(150), pick(kCities)))
        .t("")
        .t("")
        .i(1 + pick(kPlans))
        .i(pick(1000))
        .i(pick(800))
        .i(some_lift())
        .i(0)
        .i(past_time(k, 50000))
        .run();
  }
}

/* The scheduled tasks, one schedule each. */
void fill_tasks(sqlite3 *db) {
  Insert task(db, "TASK",
              {"id", "type", "name", "par1", "par2", "par3", "par4", "strpar1", "strpar2",
               "strpar3", "strpar4", "timestamp"});
  Insert scheduler(db, "SCHEDULER",
                   {"type", "task", "next_run", "first_run", "last_run", "ran", "minutes", "hours",
                    "days", "timestamp", "state"});
  for (int k = 1; k <= kTasks; k++) {
    task.i(k)
        .i(k % 3)
        .t(fmt("Monthly report %d", k))
        .i(0)
        .i(0)
        .i(0)
        .i(0)
        .t("reports@example.com")
        .t("")
        .t("")
        .t("")
        .i(past_time(k, 1000))
        .run();
    // Schedule k names task k, written just above, so no SCHEDULER reference dangles.
    scheduler.i(1)
        .i(k)
        .i(past_time(k, 100))
        .i(past_time(k, 50))
        .i(past_time(k, 70))
        .i(12)
        .i(0)
        .i(6)
        .i(0)
        .i(past_time(k, 1000))
        .i(0)
        .run();
  }
}

/* Calls to lifts and to telephone numbers; a few name a lift that does not exist. */
void fill_outgoing_calls(sqlite3 *db, Installation *in) {
  Insert outgoing(db, "OUTGOING_CALL",
                  {"user", "called_num", "note", "time_stamp", "call_state", "timestamp", "state",
                   "called_user", "called_lift", "duration", "internal_call"});
  for (int k = 0; k < kOutgoingCalls; k++) {
    // 20000 / 5 = 4000, so rows 11, 4011, 8011, 12011 and 16011 dangle.
    bool dangle = k % (kOutgoingCalls / kDanglingSmall) == 11;
    bool to_lift = dangle || pick(2) == 0;
    // A dangling call names lift 2700 + k, for example 2711 for k = 11. Its called number wraps to
    // lift_tel[710], an existing number, so only called_lift is wrong. A call that does not go to
    // a lift has lift 0, which kRefs does not count.
    long long lift_id = to_lift ? (dangle ? kLifts + 700 + k : some_lift()) : 0;
    std::string called = to_lift ? in->lift_tel[(size_t)(lift_id - 1) % kLifts]
                                 : fmt("+420 7%02d %03d %03d", pick(100), pick(1000), pick(1000));
    outgoing.i(some_user())
        .t(called)
        .t(pick(kOutgoingNotes))
        .i(past_time(k, 30000000))
        .i(pick(4))
        .i(past_time(k, 30000000) + 60)
        .i(0)
        .i(to_lift ? 0 : (pick(3) ? 0 : some_user()))
        .i(lift_id)
        .i(pick(600))
        .i(to_lift ? 0 : pick(2))
        .run();
    in->dangling_made += dangle;
  }
}

void fill_error_calls(sqlite3 *db, Installation *in) {
  Insert error(db, "ERROR_CALL",
               {"time_stamp", "tel_num", "lift_id", "lift", "lift_tel_num", "shaft_number",
                "audio_unit_position", "solver", "solution_time", "type", "call_state", "note",
                "state", "timestamp"});
  for (int k = 0; k < kErrorCalls; k++) {
    // Error calls always name an existing lift and number, so ERROR_CALL should show no dangling
    // references unless an open changes that.
    long long l = some_lift();
    error.i(past_time(k, 30000000))
        .t(in->lift_tel[(size_t)l - 1])
        .t(in->lift_code[(size_t)l - 1])
        .i(l)
        .i(l)
        .i(1 + pick(3))
        .i(pick(2))
        .i(pick(3) ? some_user() : 0)
        .i(pick(7200))
        .i(pick(6))
        .i(pick(3))
        .t(pick(2) ? "Battery check failed" : "Button stuck")
        .i(0)
        .i(past_time(k, 30000000) + 30)
        .run();
  }
}

/* Alarm and checking calls, `rows` of each, with kDanglingPerLog dangling ones spread evenly:
** a lift, a number or a user that does not exist. */
void fill_call_log(sqlite3 *db, long rows, Installation *in) {
  Insert alarm(db, "ALARM_CALL",
               {"time_stamp", "tel_num", "sn_number", "lift", "lift_tel_num", "user",
                "shaft_number", "audio_unit_position", "note", "call_state", "state", "timestamp",
                "calling_user", "shaft", "duration", "internal_call", "completed_elsewhere"});
  Insert check(db, "CHECKING_CALL",
               {"time_stamp", "tel_num", "lift_id", "lift", "lift_tel_num", "state", "result",
                "result_string", "note", "timestamp", "type"});
  // dangling = min(rows, 300) and step = rows / dangling. With 10^6 rows the step is 3333, so
  // alarm calls dangle at k % 3333 == 1666 and checking calls at k % 3333 == 1111, each until 300
  // are made. With 100 rows the step is 1 and every row dangles. rows + 1 keeps the modulo nonzero
  // when rows is 0.
  long dangling = rows < kDanglingPerLog ? rows : kDanglingPerLog;
  long step = dangling > 0 ? rows / dangling : rows + 1;
  long made_alarm = 0, made_check = 0;
  for (long k = 0; k < rows; k++) {
    long long l = some_lift();
    long long tel = l;
    long long caller = pick(10) < 7 ? some_user() : 0;
    bool dangle = k % step == step / 2 && made_alarm < dangling;
    if (dangle) {
      // The three kinds take turns. The first dangling call names lift 2001, the second number
      // 2002, the third user 1202, and so on, with made_alarm added to each base.
      switch (made_alarm % 3) {
        case 0:
          l = kLifts + 1 + made_alarm;
          break;  // lift that does not exist
        case 1:
          tel = kLifts + 1 + made_alarm;
          break;  // number that does not exist
        default:
          caller = kUsers + 1000 + made_alarm;
          break;  // user that does not exist
      }
      made_alarm++;
    }
    // The index wraps modulo 2000, so a call whose number does not exist still copies the strings
    // of a real lift: tel 2002 gives x = 1.
    size_t x = (size_t)(tel - 1) % kLifts;
    long long when = past_time(k, 90000000);
    alarm.i(when)
        .t(in->lift_tel[x])
        .t(in->lift_sn[x])
        .i(l)
        .i(tel)
        .i(caller)
        .i(1 + pick(3))
        .i(pick(2))
        .t(pick(kAlarmNotes))
        .i(pick(5))
        .i(pick(3))
        .i(when + 5 + pick(300))
        .i(caller)
        .i(pick(4) == 0 ? 1 + pick(kShafts) : 0)
        .i(pick(900))
        .i(pick(10) == 0)
        .i(pick(20) == 0)
        .run();

    l = some_lift();
    tel = l;
    // Checking calls take turns between a missing lift (even made_check) and a missing number
    // (odd).
    dangle = k % step == step / 3 && made_check < dangling;
    if (dangle) {
      if (made_check % 2 == 0) {
        l = kLifts + 1 + made_check;
      } else {
        tel = kLifts + 1 + made_check;
      }
      made_check++;
    }
    x = (size_t)(tel - 1) % kLifts;
    when = past_time(k, 90000000);
    const char *result = pick(kCheckResults);
    check.i(when)
        .t(in->lift_tel[x])
        .t(in->lift_code[x])
        .i(l)
        .i(tel)
        .i(0)
        .i(result[0] == 'O' ? 0 : 1)
        .t(result)
        .t(result[0] == 'O' ? "" : "Retry scheduled")
        .i(when + 40)
        .i(pick(2))
        .run();
  }
  // Counts dangling rows; each of them carries exactly one bad reference, so this matches what
  // kRefs counts for the two logs.
  in->dangling_made += made_alarm + made_check;
}

/* The latest alarm and checking call of each lift. */
void fill_last_calls(sqlite3 *db, Installation *in) {
  Insert alarm_last(
      db, "ALARM_CALL_LAST",
      {"time_stamp", "tel_num", "sn_number", "lift", "lift_tel_num", "user", "shaft_number",
       "audio_unit_position", "note", "call_state", "state", "timestamp", "calling_user", "shaft",
       "duration", "internal_call", "completed_elsewhere"});
  Insert check_last(db, "CHECKING_CALL_LAST",
                    {"time_stamp", "tel_num", "lift_id", "lift", "lift_tel_num", "state", "result",
                     "result_string", "note", "timestamp", "type"});
  for (int l = 1; l <= kLifts; l++) {
    size_t x = (size_t)l - 1;
    // Every row names lift l and its own number, and the user is existing or 0, so neither _LAST
    // table gets a dangling reference.
    long long when = 1660000000LL + pick(1000000);
    long long caller = pick(10) < 7 ? some_user() : 0;
    alarm_last.i(when)
        .t(in->lift_tel[x])
        .t(in->lift_sn[x])
        .i(l)
        .i(l)
        .i(caller)
        .i(1)
        .i(0)
        .t(pick(kAlarmNotes))
        .i(pick(5))
        .i(pick(3))
        .i(when + 5)
        .i(caller)
        .i(0)
        .i(pick(900))
        .i(0)
        .i(0)
        .run();
    check_last.i(when)
        .t(in->lift_tel[x])
        .t(in->lift_code[x])
        .i(l)
        .i(l)
        .i(0)
        .i(0)
        .t("OK")
        .t("")
        .i(when + 40)
        .i(0)
        .run();
  }
}

}  // namespace

// fill_lifts must precede fill_outgoing_calls and fill_error_calls, which read the lift numbers
// and codes it stores in `in`. Reordering the calls also reorders the random sequence and so
// changes the generated data.
void fill_small_tables(sqlite3 *db, Installation *in) {
  fill_plans(db);
  fill_lift_groups(db);
  fill_lifts(db, in);
  fill_users(db, in);
  fill_user_links(db, in);
  fill_shafts(db);
  fill_tasks(db);
  fill_outgoing_calls(db, in);
  fill_error_calls(db, in);
}

// Needs the lift vectors that fill_small_tables filled, so build_installation calls it second.
void fill_call_logs(sqlite3 *db, long rows, Installation *in) {
  fill_call_log(db, rows, in);
  fill_last_calls(db, in);
}

}  // namespace open_bench
