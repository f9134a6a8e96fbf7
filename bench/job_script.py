#!/usr/bin/env python3
"""Writes an SQL script of about MB megabytes in a dialect's own style, for
bench/job_speed: statements over several lines, literals with quotes doubled
and colons inside, line and block comments, and what the dialect's client
reads on its own (dollar-quoted bodies and COPY rows for PostgreSQL,
DELIMITER for MySQL, GO batches for SQL Server, trigger bodies for SQLite).

Usage: bench/job_script.py DIALECT MB > script.sql
"""
import sys

COMMON = """\
-- Orders of day {i}: loaded by the nightly job
CREATE TABLE orders_{i} (
  id INTEGER PRIMARY KEY,   -- the order number
  customer VARCHAR(80) NOT NULL,
  placed_at VARCHAR(20),
  note VARCHAR(200)
);
INSERT INTO orders_{i} (id, customer, placed_at, note)
VALUES ({i}, 'O''Brien & Sons', '2024-05-01 10:30:00', 'first order: paid');
INSERT INTO orders_{i} (id, customer, placed_at, note) VALUES ({j}, 'Müller GmbH', '2024-05-02 08:15:00', 'a note with ; and -- inside');
/* A block comment
   over two lines */
UPDATE orders_{i} SET note = 'shipped' WHERE id = {i} AND customer <> 'x';
SELECT id, customer FROM orders_{i} WHERE placed_at >= '2024-05-01' ORDER BY id;
"""

DIALECT = {
    "ansi": """\
SELECT "id", "customer" FROM orders_{i} WHERE note = 'say "hi"';
DELETE FROM orders_{i} WHERE id = {j};
""",
    "postgres": """\
CREATE OR REPLACE FUNCTION total_{i}(a integer, b integer) RETURNS integer AS $$
DECLARE
  s integer := 0; -- running sum
BEGIN
  s := a + b;
  RAISE NOTICE 'sum: %', s;
  RETURN s;
END;
$$ LANGUAGE plpgsql;
DO $body$ BEGIN PERFORM 1; END $body$;
SELECT id::text, E'tab\\there' FROM orders_{i} WHERE note <> $q$it's; fine$q$;
COPY orders_{i} (id, customer, placed_at, note) FROM stdin;
{k}\tcopy customer\t2024-05-03\tfirst\\trow
{l}\tanother\t\\N\tsecond
\\.
""",
    "mysql": """\
# a MySQL comment
SELECT `id`, "double \\" quoted", 'back\\'slash' FROM orders_{i} /*!40101 WHERE 1 = 1 */;
DELIMITER //
CREATE TRIGGER orders_{i}_bi BEFORE INSERT ON orders_{i} FOR EACH ROW
BEGIN
  SET NEW.note = CONCAT(NEW.note, ';');
  SET NEW.customer = TRIM(NEW.customer);
END //
DELIMITER ;
""",
    "sqlserver": """\
GO
SELECT [id], [customer]]name] FROM orders_{i} WHERE note = N'Grüße';
IF OBJECT_ID('t_{i}') IS NULL
BEGIN
  /* nested /* comment */ here */
  PRINT 'no table';
END
GO
DELETE FROM orders_{i} WHERE id = {j}
GO 2
""",
    "sqlite": """\
SELECT [id], `customer` FROM orders_{i} WHERE note = 'x';
CREATE TRIGGER orders_{i}_ai AFTER INSERT ON orders_{i}
BEGIN
  UPDATE orders_{i} SET note = 'new; row' WHERE id = NEW.id;
  DELETE FROM orders_{i} WHERE id < 0;
END;
""",
}


def main():
    dialect, mb = sys.argv[1], float(sys.argv[2])
    block = COMMON + DIALECT[dialect]
    target = int(mb * 1024 * 1024)
    out = sys.stdout.buffer
    written = 0
    i = 0
    chunk = []
    size = 0
    while written + size < target:
        text = block.format(i=i, j=i + 1000000, k=2 * i, l=2 * i + 1).encode()
        chunk.append(text)
        size += len(text)
        i += 1
        if size >= 1 << 20:
            out.write(b"".join(chunk))
            written += size
            chunk, size = [], 0
    out.write(b"".join(chunk))


if __name__ == "__main__":
    main()
