// The dump round trip on the real tools: a database with every kind of
// object its dump tool writes is dumped in each of the tool's usual forms;
// the dump is restored once by the database's own client and once by
// `korvelin-job convert` and a run of the real program, each into a fresh
// database; both are dumped again and compared. The data must match byte
// for byte, and so must the schema wherever the dump tool reproduces it
// (MariaDB routine bodies and SQLite's stored CREATE texts up to the line
// breaks and comments that one line of cmds.txt cannot hold). The script
// that made the source database is itself one more form.
//
// The servers are the private ones of scripts/lib/servers.sh: PostgreSQL's
// superuser through its socket folder, MariaDB's root through its socket,
// the job's login for everything a user would do. Each form is a test of
// its own; one that differs says which step, with the difference. Where
// the Windows build and a Wine prefix are at hand, korvelin-job.exe's
// convert must write the same bytes as the native one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/job.h"
#include "tests/job_tool.h"

namespace korvelin::test {
namespace {

// ---------------------------------------------------------------- sources

const char* const kPostgresSource = R"sql(-- every kind of object pg_dump writes
CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');
CREATE DOMAIN posint AS integer CHECK (VALUE > 0);
CREATE SEQUENCE counter START 100 INCREMENT 5;
CREATE TABLE item (
  id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name text NOT NULL,
  note text,
  price numeric(10,2),
  qty posint,
  feeling mood DEFAULT 'ok',
  raw bytea,
  tags text[],
  seen timestamptz,
  total numeric GENERATED ALWAYS AS (price * qty) STORED,
  serial_no bigint DEFAULT nextval('counter')
);
CREATE TABLE kinds (k int, j jsonb, u uuid, f float8, n numeric, span interval, addr inet,
  flag boolean, b bit varying(8), r int4range, p point, x xml);
INSERT INTO kinds VALUES
  (1, '{"a": [1, "x;y", null]}', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 'Infinity', 'NaN',
   '1 day 02:03:04', '192.168.0.1/24', true, B'1010', '[1,5)', '(1.5,2)', '<a>x &amp; y</a>'),
  (2, NULL, NULL, -0.5e-10, 12345678901234567890.123, NULL, '::1', NULL, NULL, 'empty', NULL, NULL);
COMMENT ON TABLE item IS 'Things; with a ''quote'' and
a line break';
COMMENT ON COLUMN item.note IS 'free text: Köln, 東京';
CREATE TABLE audit (at serial, what text);
CREATE FUNCTION log_item() RETURNS trigger LANGUAGE plpgsql AS $body$
DECLARE
  tag text := 'item:' || NEW.id;  -- a colon in a literal, := outside
BEGIN
  /* a block comment; with a semicolon */
  INSERT INTO audit (what) VALUES (tag || E'\t' || NEW.name);
  RETURN NEW;
END
$body$;
CREATE TRIGGER item_log AFTER INSERT ON item FOR EACH ROW EXECUTE FUNCTION log_item();
INSERT INTO item (name, note, price, qty, feeling, raw, tags, seen) VALUES
  ('plain', NULL, 1.50, 2, 'happy', '\x00ff10'::bytea, ARRAY['a','b;c'], '2026-01-02 03:04:05+00'),
  ('Köln ☃ 東京', E'tab\there\nnewline; semi -- not a comment', NULL, NULL, NULL, NULL, NULL, NULL),
  ('back\slash', E'a\\b', 0, 1, 'sad', '\x'::bytea, '{}', NULL),
  ('colon :name and ::cast', 'it''s /* no comment */ $1 ?', 3.25, 4, 'ok', decode('5c3b27', 'hex'),
   ARRAY[NULL, 'x'], NULL);
CREATE TABLE measurement (city int NOT NULL, logdate date NOT NULL, peak int)
  PARTITION BY RANGE (logdate);
CREATE TABLE measurement_2025 PARTITION OF measurement
  FOR VALUES FROM ('2025-01-01') TO ('2026-01-01');
CREATE TABLE measurement_2026 PARTITION OF measurement
  FOR VALUES FROM ('2026-01-01') TO ('2027-01-01');
INSERT INTO measurement VALUES (1, '2025-06-01', 30), (2, '2026-02-03', NULL);
CREATE VIEW cheap AS SELECT id, name FROM item WHERE price < 2 -- cheap ones
  ORDER BY id;
CREATE FUNCTION add_one(i integer) RETURNS integer LANGUAGE sql IMMUTABLE AS $$
  -- one more; exactly
  SELECT i + 1;
$$;
CREATE FUNCTION add_two(i integer) RETURNS integer LANGUAGE sql
BEGIN ATOMIC
  SELECT (i + 2);
END;
CREATE FUNCTION twice(i integer) RETURNS TABLE (a integer, b integer) LANGUAGE sql
BEGIN ATOMIC
  SELECT i, i * 2;
  SELECT i + 1, (i + 1) * 2;
END;
CREATE PROCEDURE bump(n integer) LANGUAGE plpgsql AS $$
BEGIN
  UPDATE item SET qty = qty + n WHERE qty IS NOT NULL;
END;
$$;
CREATE PROCEDURE bump_atomic(n integer) LANGUAGE sql
BEGIN ATOMIC
  UPDATE item SET price = price + n WHERE price IS NOT NULL;
END;
CREATE TABLE shadow (id int, name text);
CREATE RULE item_shadow AS ON UPDATE TO item DO ALSO (
  INSERT INTO shadow VALUES (NEW.id, NEW.name); INSERT INTO shadow VALUES (OLD.id, OLD.name));
COMMENT ON FUNCTION add_one(integer) IS 'adds one';
COMMENT ON VIEW cheap IS 'the cheap items';
CREATE INDEX item_name ON item (lower(name));
CREATE MATERIALIZED VIEW item_count AS SELECT count(*) AS n FROM item;
CREATE TABLE continued AS SELECT 'foo'
'bar' AS x;
)sql";

const char* const kMariadbSource = R"sql(-- every kind of object mariadb-dump writes
CREATE TABLE item (
  id int NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name varchar(100) NOT NULL COMMENT 'the name; shown',
  note text,
  price decimal(10,2),
  qty int,
  feeling enum('sad','ok','happy') DEFAULT 'ok',
  raw blob,
  seen datetime,
  total decimal(12,2) AS (price * qty) PERSISTENT,
  label varchar(120) AS (concat(name, ':', qty)) VIRTUAL
) COMMENT='Things; with a ''quote''';
CREATE TABLE audit (at int AUTO_INCREMENT PRIMARY KEY, what text);
DELIMITER ;;
CREATE TRIGGER item_log AFTER INSERT ON item FOR EACH ROW
BEGIN
  -- a comment; with a semicolon
  # and a hash comment
  INSERT INTO audit (what) VALUES (CONCAT('item:', NEW.id, '\t', NEW.name));
END;;
DELIMITER ;
INSERT INTO item (name, note, price, qty, feeling, raw, seen) VALUES
  ('plain', NULL, 1.50, 2, 'happy', 0x00FF10, '2026-01-02 03:04:05'),
  ('Köln ☃ 東京', 'tab\there\nnewline; semi -- not a comment # nor this', NULL, NULL, NULL, NULL,
   NULL),
  ('back\\slash', 'it\'s /* no comment */ ?', 0, 1, 'sad', '', NULL),
  ('colon :name and ::cast', 'a''b', 3.25, 4, 'ok', 0x5C3B27, NULL);
CREATE TABLE measurement (city int NOT NULL, logdate date NOT NULL, peak int)
  PARTITION BY RANGE (YEAR(logdate))
  (PARTITION p2025 VALUES LESS THAN (2026), PARTITION p2026 VALUES LESS THAN (2027));
INSERT INTO measurement VALUES (1, '2025-06-01', 30), (2, '2026-02-03', NULL);
CREATE SEQUENCE counter START WITH 100 INCREMENT BY 5;
CREATE VIEW cheap AS SELECT id, name FROM item WHERE price < 2;
DELIMITER ;;
CREATE FUNCTION add_one(i int) RETURNS int DETERMINISTIC
  RETURN i + 1 ;;
CREATE PROCEDURE fill(IN n int)
MODIFIES SQL DATA
COMMENT 'fills; the audit'
main: BEGIN
  DECLARE k int DEFAULT 0;
  DECLARE CONTINUE HANDLER FOR SQLSTATE '23000' SET k = k + 100;
  loop1: WHILE k < n DO
    SET k = k + 1; # count
    IF k > 3 THEN LEAVE loop1; END IF;
  END WHILE loop1;
  INSERT INTO audit (what) VALUES (CONCAT('filled
', k));
END main;;
CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE
  COMMENT 'nightly; cleanup'
  DO BEGIN
    DELETE FROM audit WHERE at < 0; -- never
  END;;
DELIMITER ;
CALL fill(2);
/*!50503 select CONCAT('storage engine: ', @@default_storage_engine) as INFO */;
)sql";

const char* const kSqliteSource = R"sql(-- every kind of object sqlite3's .dump writes
CREATE TABLE item (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL, -- the name; shown
  note TEXT,
  price REAL,
  qty INTEGER,
  raw BLOB,
  total REAL GENERATED ALWAYS AS (price * qty) STORED,
  kind TEXT CHECK (kind IN ('a', 'b'))
);
CREATE TABLE audit (at INTEGER PRIMARY KEY, what TEXT);
CREATE TRIGGER item_log AFTER INSERT ON item
BEGIN
  INSERT INTO audit (what) VALUES (CASE WHEN NEW.qty IS NULL THEN 'none' ELSE 'some' END);
  UPDATE item SET kind = CASE NEW.kind WHEN 'a' THEN 'a' ELSE 'b' END WHERE id = NEW.id;
END;
INSERT INTO item (name, note, price, qty, raw, kind) VALUES
  ('plain', NULL, 1.5, 2, x'00ff10', 'a'),
  ('Köln ☃ 東京', 'tab	here
newline; semi -- not a comment', NULL, NULL, NULL, NULL),
  ('colon :name and ::cast', 'it''s /* no comment */', 3.25, 4, x'', 'b');
CREATE TABLE pair (a TEXT, b TEXT, PRIMARY KEY (a, b)) WITHOUT ROWID;
INSERT INTO pair VALUES ('x', 'y');
CREATE VIEW cheap AS SELECT id, name FROM item WHERE price < 2;
CREATE INDEX item_name ON item (lower(name));
INSERT INTO item (name, qty) VALUES ('late', 7);
)sql";

// ------------------------------------------------------------- databases

// One kind of database: how to make, load, dump and drop one, and how the
// job reaches it.
class TServer {
 public:
  virtual ~TServer() = default;
  virtual const char* Dialect() const = 0;
  virtual const char* Source() const = 0;
  // "" when the server is there; otherwise why the test is skipped.
  virtual std::string Missing() const = 0;
  virtual void Create(const std::string& db) const = 0;
  virtual void Drop(const std::string& db) const = 0;
  // Runs the script through the database's own client; its output (errors
  // included) and whether it succeeded. `source`: the source database's
  // script, whose comments the server keeps where it can.
  virtual bool Load(const std::string& db, const std::string& script, std::string& output,
                    bool source = false) const = 0;
  // The dump of the form's options.
  virtual std::string Dump(const std::string& db, const std::string& options) const = 0;
  // The dump that two restores are compared by.
  virtual std::string Canonical(const std::string& db) const = 0;
  virtual std::string ConnectionString(const std::string& db) const = 0;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The lines of a dump that each dump has its own of.
std::string WithoutLines(const std::string& dump, std::initializer_list<std::string_view> starts) {
  std::string out;
  for (size_t pos = 0; pos < dump.size();) {
    size_t end = dump.find('\n', pos);
    end = end == std::string::npos ? dump.size() : end + 1;
    const std::string_view line(dump.data() + pos, end - pos);
    bool drop = false;
    for (std::string_view s : starts) drop = drop || line.starts_with(s);
    if (!drop) out += line;
    pos = end;
  }
  return out;
}

// `text` with comments left out and each run of blanks and line breaks
// made one blank, outside literals and quoted names; inside a literal a
// line break is written "\n" (MySQL) or left as it is. The two restores
// may differ only so in text the server keeps as it was sent.
std::string Flattened(std::string_view text, bool mysql) {
  std::string out;
  bool blank = false;
  auto put = [&](char c) {
    if (blank && !out.empty() && out.back() != ' ') out += ' ';
    blank = false;
    out += c;
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      put(c);
      for (++i; i < text.size(); ++i) {
        const char d = text[i];
        if (mysql && d == '\\' && c != '`' && i + 1 < text.size()) {
          out += d;
          out += text[++i];
          continue;
        }
        if (d == c) {
          if (i + 1 < text.size() && text[i + 1] == c) {
            out += d;
            out += text[++i];
            continue;
          }
          break;
        }
        if (mysql && d == '\n') {
          out += "\\n";
        } else {
          out += d;
        }
      }
      if (i < text.size()) out += text[i++];
    } else if ((c == '-' && text.substr(i, 2) == "--") || (mysql && c == '#')) {
      while (i < text.size() && text[i] != '\n') ++i;
      blank = true;
    } else if (c == '/' && text.substr(i, 2) == "/*" && text.substr(i, 3) != "/*!") {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
      blank = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      ++i;
    } else {
      put(c);
      ++i;
    }
  }
  return out;
}

class TPostgres final : public TServer {
 public:
  const char* Dialect() const override { return "postgres"; }
  const char* Source() const override { return kPostgresSource; }
  std::string Missing() const override {
    return Env("KORVELIN_PG_SOCKET").empty() ? "no PostgreSQL server (scripts/lib/servers.sh)" : "";
  }
  void Create(const std::string& db) const override {
    Super("-c " + ShellQuote("DROP DATABASE IF EXISTS " + db) + " -c " +
          ShellQuote("CREATE DATABASE " + db + " OWNER " + RequireEnv("KORVELIN_PG_USER")));
  }
  void Drop(const std::string& db) const override {
    Super("-c " + ShellQuote("DROP DATABASE IF EXISTS " + db));
  }
  bool Load(const std::string& db, const std::string& script, std::string& output,
            bool /*source*/) const override {
    int status = 0;
    output = Shell("psql -X -q -v ON_ERROR_STOP=1 " + Login(db) + " -f " + ShellQuote(script) +
                       " 2>&1 >/dev/null",
                   &status);
    return status == 0;
  }
  std::string Dump(const std::string& db, const std::string& options) const override {
    return Shell("pg_dump " + options + " " + Login(db));
  }
  // \restrict's key is new in each dump.
  std::string Canonical(const std::string& db) const override {
    return WithoutLines(Dump(db, ""), {"\\restrict ", "\\unrestrict "});
  }
  std::string ConnectionString(const std::string& db) const override {
    return "Driver={PostgreSQL Unicode};Server=" + RequireEnv("KORVELIN_PG_HOST") +
           ";Port=" + RequireEnv("KORVELIN_PG_PORT") + ";Database=" + db +
           ";Uid=" + RequireEnv("KORVELIN_PG_USER") + ";Pwd=" + RequireEnv("KORVELIN_PG_PASSWORD");
  }

 private:
  // The job's login, through the socket folder (trusted there).
  std::string Login(const std::string& db) const {
    return "-h " + ShellQuote(RequireEnv("KORVELIN_PG_SOCKET")) + " -p " +
           RequireEnv("KORVELIN_PG_PORT") + " -U " + RequireEnv("KORVELIN_PG_USER") + " -d " + db;
  }
  void Super(const std::string& commands) const {
    int status = 0;
    const std::string out =
        Shell("psql -X -q -v ON_ERROR_STOP=1 -h " + ShellQuote(RequireEnv("KORVELIN_PG_SOCKET")) +
                  " -p " + RequireEnv("KORVELIN_PG_PORT") + " -U postgres -d postgres " + commands +
                  " 2>&1",
              &status);
    ASSERT_EQ(status, 0) << out;
  }
};

class TMariadb final : public TServer {
 public:
  const char* Dialect() const override { return "mysql"; }
  const char* Source() const override { return kMariadbSource; }
  std::string Missing() const override {
    return Env("KORVELIN_MY_SOCKET").empty() ? "no MariaDB server (scripts/lib/servers.sh)" : "";
  }
  void Create(const std::string& db) const override {
    const std::string user = RequireEnv("KORVELIN_MY_USER");
    Root("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + "; GRANT ALL ON " + db +
         ".* TO '" + user + "'@'127.0.0.1'; GRANT ALL ON " + db + ".* TO '" + user +
         "'@'localhost';");
  }
  void Drop(const std::string& db) const override { Root("DROP DATABASE IF EXISTS " + db); }
  bool Load(const std::string& db, const std::string& script, std::string& output,
            bool source) const override {
    int status = 0;
    // The scripts are UTF-8, as the run's driver reads them (the client's
    // own default is utf8mb3, which routines would keep as theirs).
    // With --comments the routines keep theirs, and their dumps hold
    // "--" and "#" comments inside /*!50003 ... */.
    output = Shell(Client("mariadb") + " --default-character-set=utf8mb4 " +
                       (source ? "--comments " : "") + db + " < " + ShellQuote(script) +
                       " 2>&1 >/dev/null",
                   &status);
    return status == 0;
  }
  std::string Dump(const std::string& db, const std::string& options) const override {
    return Shell(Client("mariadb-dump") + " " + options + " " + db);
  }
  // Every object, a row a line; the routines, triggers and events, which
  // the server keeps as they were sent, flattened.
  std::string Canonical(const std::string& db) const override {
    const std::string dump = Dump(db,
                                  "--skip-comments --routines --triggers --events "
                                  "--skip-extended-insert --hex-blob");
    std::string out;
    for (size_t pos = 0; pos < dump.size();) {
      size_t end = dump.find('\n', pos);
      end = end == std::string::npos ? dump.size() : end + 1;
      const std::string_view line(dump.data() + pos, end - pos);
      pos = end;
      if (line == "DELIMITER ;;\n") {
        out += line;
        std::string text;
        for (; pos < dump.size();) {
          size_t e = dump.find('\n', pos);
          e = e == std::string::npos ? dump.size() : e + 1;
          const std::string_view l(dump.data() + pos, e - pos);
          pos = e;
          if (l == "DELIMITER ;\n") {
            out += Flattened(text, true) + "\n" + std::string(l);
            break;
          }
          text += l;
        }
        continue;
      }
      out += line;
    }
    return out;
  }
  std::string ConnectionString(const std::string& db) const override {
    return "Driver={MariaDB Unicode};Server=" + RequireEnv("KORVELIN_MY_HOST") +
           ";Port=" + RequireEnv("KORVELIN_MY_PORT") + ";Database=" + db +
           ";Uid=" + RequireEnv("KORVELIN_MY_USER") + ";Pwd=" + RequireEnv("KORVELIN_MY_PASSWORD") +
           ";OPTION=67108864";
  }

 private:
  // The job's login, over TCP as the run's driver connects.
  std::string Client(const char* program) const {
    return "MYSQL_PWD=" + ShellQuote(RequireEnv("KORVELIN_MY_PASSWORD")) + " " + program +
           " --no-defaults -h " + RequireEnv("KORVELIN_MY_HOST") + " -P " +
           RequireEnv("KORVELIN_MY_PORT") + " -u " + RequireEnv("KORVELIN_MY_USER");
  }
  void Root(const std::string& sql) const {
    int status = 0;
    const std::string out =
        Shell("mariadb --no-defaults -S " + ShellQuote(RequireEnv("KORVELIN_MY_SOCKET")) +
                  " -u root -e " + ShellQuote(sql) + " 2>&1",
              &status);
    ASSERT_EQ(status, 0) << out;
  }
};

// A database is a file in the test's folder.
class TSqlite final : public TServer {
 public:
  explicit TSqlite(std::string dir) : dir_(std::move(dir)) {}
  const char* Dialect() const override { return "sqlite"; }
  const char* Source() const override { return kSqliteSource; }
  std::string Missing() const override { return ""; }
  void Create(const std::string& db) const override { Drop(db); }
  void Drop(const std::string& db) const override { std::remove(File(db).c_str()); }
  bool Load(const std::string& db, const std::string& script, std::string& output,
            bool /*source*/) const override {
    int status = 0;
    output = Shell(
        "sqlite3 -bail " + ShellQuote(File(db)) + " < " + ShellQuote(script) + " 2>&1 >/dev/null",
        &status);
    return status == 0;
  }
  std::string Dump(const std::string& db, const std::string& options) const override {
    return Shell("sqlite3 " + ShellQuote(File(db)) + " " + options);
  }
  // The stored CREATE texts are as they were sent.
  std::string Canonical(const std::string& db) const override {
    std::string out;
    const std::string dump = Dump(db, ".dump");
    for (size_t pos = 0; pos < dump.size();) {
      // Statements that begin a line; INSERTs, one a line, as they are.
      size_t end = dump.find('\n', pos);
      end = end == std::string::npos ? dump.size() : end + 1;
      std::string_view line(dump.data() + pos, end - pos);
      if (!line.starts_with("CREATE ")) {
        out += line;
        pos = end;
        continue;
      }
      size_t stop = end;
      while (stop < dump.size() && !std::string_view(dump.data() + stop).starts_with("CREATE ") &&
             !std::string_view(dump.data() + stop).starts_with("INSERT ") &&
             !std::string_view(dump.data() + stop).starts_with("COMMIT;") &&
             !std::string_view(dump.data() + stop).starts_with("DELETE ")) {
        const size_t e = dump.find('\n', stop);
        stop = e == std::string::npos ? dump.size() : e + 1;
      }
      out += Flattened(std::string_view(dump.data() + pos, stop - pos), false) + "\n";
      pos = stop;
    }
    return out;
  }
  std::string ConnectionString(const std::string& db) const override {
    return "Driver=SQLite3;Database=" + File(db);
  }

 private:
  std::string File(const std::string& db) const { return dir_ + "/" + db + ".db"; }
  std::string dir_;
};

// ----------------------------------------------------------------- forms

struct TForm {
  const char* server;  // "postgres", "mysql", "sqlite"
  const char* name;
  const char* options;  // for the dump tool; nullptr: the source script itself
  // Why convert or check of the form is known to go otherwise still, or
  // nullptr. Where only they do (the run fails nothing and the databases
  // match), the form is skipped with this reason and what went otherwise;
  // where the run or the databases differ too, it fails; where nothing
  // differs, it passes.
  const char* known;
};

const TForm kForms[] = {
    {"postgres", "copy", "", nullptr},
    {"postgres", "inserts", "--inserts", nullptr},
    {"postgres", "column_inserts", "--column-inserts", nullptr},
    {"postgres", "script", nullptr, nullptr},
    {"mysql", "routines_triggers_events", "--routines --triggers --events", nullptr},
    {"mysql", "skip_comments", "--routines --triggers --events --skip-comments", nullptr},
    {"mysql", "skip_extended_insert", "--routines --triggers --events --skip-extended-insert",
     nullptr},
    {"mysql", "skip_both", "--routines --triggers --events --skip-comments --skip-extended-insert",
     nullptr},
    {"mysql", "script", nullptr, nullptr},
    {"sqlite", "dump", ".dump", nullptr},
    {"sqlite", "script", nullptr, nullptr},
};

std::unique_ptr<TServer> MakeServer(std::string_view name, const std::string& dir) {
  if (name == "postgres") return std::make_unique<TPostgres>();
  if (name == "mysql") return std::make_unique<TMariadb>();
  return std::make_unique<TSqlite>(dir);
}

// The differences of two texts, as diff shows them, at most 80 lines.
std::string Difference(const TJob& job, const std::string& a, const std::string& b) {
  job.Write("native.dump", a);
  job.Write("korvelin.dump", b);
  return Shell("cd " + ShellQuote(job.Dir()) +
               " && diff -u native.dump korvelin.dump | head -n 80");
}

// The "Fatal Error" lines of a log, each after the statement it ended, at
// most 20.
std::string Failures(const std::vector<std::string>& log) {
  std::vector<std::string> statements;  // from the listing: "Command #N:", "----", the text
  for (size_t k = 0; k + 2 < log.size(); ++k) {
    if (log[k].starts_with("Command #")) statements.push_back(log[k + 2]);
  }
  std::string out;
  int shown = 0;
  size_t current = 0;  // from "--- Start #N (...)"
  for (size_t k = 0; k < log.size() && shown < 20; ++k) {
    if (log[k].starts_with("--- Start #")) current = std::strtoul(log[k].c_str() + 11, nullptr, 10);
    if (!log[k].starts_with("Fatal Error")) continue;
    if (current >= 1 && current <= statements.size()) {
      out += "  #" + std::to_string(current) + " " + statements[current - 1].substr(0, 200) + "\n";
    }
    out += "    " + log[k].substr(0, 300) + "\n";
    ++shown;
  }
  return out;
}

// What korvelin-job.exe's convert, run by Wine, writes otherwise than the
// native build did into cmds.txt (exiting `native_exit`); "" when the same,
// or when there is no Windows build or Wine prefix.
std::string WindowsConvert(const TJob& job, const char* dialect, const std::string& script,
                           int native_exit) {
#ifdef KORVELIN_WINDOWS_JOB_BINARY
  if (Env("WINEPREFIX").empty()) return "";
  const auto drive_z = [](std::string path) {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return "Z:" + path;
  };
  int status = 0;
  Shell("cd / && " + ShellQuote(KORVELIN_WINE_LOADER) + " " +
            ShellQuote(KORVELIN_WINDOWS_JOB_BINARY) + " convert --dialect " + dialect + " -o " +
            ShellQuote(drive_z(job.Path("cmds-windows.txt"))) + " " + ShellQuote(drive_z(script)) +
            " </dev/null >/dev/null 2>&1",
        &status);
  const std::string native = ReadFile(job.Path("cmds.txt"));
  const std::string windows = ReadFile(job.Path("cmds-windows.txt"));
  if (status == native_exit && windows == native) return "";
  return "korvelin-job.exe convert under Wine exited " + std::to_string(status) + " and wrote " +
         std::to_string(windows.size()) + " bytes, the native build " +
         std::to_string(native_exit) + " and " + std::to_string(native.size()) + ":\n" +
         Shell("cd " + ShellQuote(job.Dir()) + " && diff cmds.txt cmds-windows.txt | head -n 20") +
         "\n";
#else
  (void)job, (void)dialect, (void)script, (void)native_exit;
  return "";
#endif
}

void PrintTo(const TForm& form, std::ostream* os) {
  *os << form.server << " " << form.name;
}

class RoundTrip : public ::testing::TestWithParam<TForm> {};

TEST_P(RoundTrip, NativeClientAndConvertedRunLeaveTheSameDatabase) {
  KORVELIN_LINUX_ONLY("the native dump tools and clients");
  const TForm& form = GetParam();
  TJob job;
  const std::unique_ptr<TServer> server = MakeServer(form.server, job.Dir());
  if (const std::string missing = server->Missing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string tag = "rt_" + std::to_string(getpid()) + "_";
  const std::string source = tag + "source", native = tag + "native", converted = tag + "korvelin";

  // The source database, made by the client from the script.
  job.Write("source.sql", server->Source());
  std::string output;
  server->Create(source);
  ASSERT_TRUE(server->Load(source, job.Path("source.sql"), output, true)) << output;
  const std::string script = job.Path("dump.sql");
  job.Write("dump.sql", form.options ? server->Dump(source, form.options) : server->Source());

  std::string differs;  // every step that went otherwise, said in full
  server->Create(native);
  if (!server->Load(native, script, output)) differs += "the native client failed:\n" + output;

  // The converted job, checked and run.
  const TTool convert =
      RunTool(job, std::string("convert --dialect ") + server->Dialect() + " -o " +
                       ShellQuote(job.Path("cmds.txt")) + " " + ShellQuote(script));
  if (convert.exit_code != 0) {
    differs += "convert exited " + std::to_string(convert.exit_code) + ":\n" + convert.err + "\n";
  }
  differs += WindowsConvert(job, server->Dialect(), script, convert.exit_code);
  job.Write("cnstring.txt", server->ConnectionString(converted));
  chmod(job.Path("cnstring.txt").c_str(), 0600);
  const TTool check = RunTool(job, "check " + ShellQuote(job.Dir()));
  if (check.exit_code != 0) {
    differs += "check of convert's output exited " + std::to_string(check.exit_code) + ":\n";
    for (const std::string& line : Lines(check.out)) {
      if (line.find(": note: ") == std::string::npos) differs += "  " + line + "\n";
    }
  }
  server->Create(converted);
  const TRun run = job.Run();
  if (run.exit_code != 0) differs += "the run exited " + std::to_string(run.exit_code) + "\n";
  const std::string failures = Failures(job.LogLines());
  if (!failures.empty()) differs += "the run logged failures:\n" + failures;
  const bool run_differs = !differs.empty() && (run.exit_code != 0 || !failures.empty());

  const std::string a = server->Canonical(native), b = server->Canonical(converted);
  EXPECT_NE(a.find("Köln"), std::string::npos) << a;  // the dump holds the data
  const bool databases_differ = a != b;
  if (databases_differ) {
    differs +=
        "the databases differ (- native client, + convert and run):\n" + Difference(job, a, b);
  }
  for (const std::string& db : {source, native, converted}) server->Drop(db);

  if (differs.empty()) return;
  const std::string what =
      std::string(form.server) + " " + (form.options ? form.name : "source script") + ": ";
  if (form.known != nullptr && !run_differs && !databases_differ) {
    GTEST_SKIP() << what << "known to differ: " << form.known << "\n" << differs;
  }
  ADD_FAILURE() << what << differs;
}

INSTANTIATE_TEST_SUITE_P(Dumps, RoundTrip, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<TForm>& info) {
                           return std::string(info.param.server) + "_" + info.param.name;
                         });

}  // namespace
}  // namespace korvelin::test
