#!/usr/bin/env python3
"""A SQL Server stand-in for the tests: a TDS 7.4 server on loopback.

It speaks enough of the documented protocol (MS-TDS) to take a real client
driver through pre-login, login, SQL batches, RPCs and cancels, answers each
statement as a script says, and records what it received as JSON lines.

    tds_server.py --script SCRIPT.json --record RECORD.jsonl [--time-limit S]

It binds 127.0.0.1 on a free port, prints the port on a line of its own, and
serves each connection on a thread of its own until its standard input
closes or the time limit passes.

The script, all keys optional:
  "login":       {"refuse": {error}}  fail every login with that error
                 {"silent": true}     answer the pre-login, never the login
  "packet_size": the packet size the login reply sets (default: the client's)
  "replies":     a list of {"statement": TEXT} or {"contains": TEXT}, each
                 with "items": the first whose text is the statement's whole
                 text, or is in it, answers it; anything else gets a count
                 of 0. The statement is a batch's text or the one that
                 sp_executesql or sp_prepexec carries. A reply's items, in
                 order:
      {"columns": [[NAME, TYPE], ...], "rows": [[VALUE, ...], ...],
       "repeat": N}     a result: TYPE int, bigint, float, bit, nvarchar or
                        varchar; the rows sent N times (default 1)
      {"count": N}      a statement's done with a row count
      {"error": {...}} and {"info": {...}}: a message, with "number",
                        "message", "state", "class", "procedure", "line"
      {"delay": S}      S seconds that a cancel (ATTENTION) cuts short;
                        with "deaf": true, a cancel is not even read
      {"close": true}   the connection closed at this point, nothing sent
      {"trancount": N}  the connection's transaction count is N from here on
                        (a statement that commits or opens transactions)
The transaction count (@@TRANCOUNT) is kept per connection as SQL Server
keeps it for the statements that change it: a batch that is BEGIN TRAN[SACTION]
adds one, COMMIT [TRAN...] takes one away, ROLLBACK [TRAN...] without a
savepoint's name sets it to 0. A batch of the form "SELECT 1 WHERE
@@TRANCOUNT = N" with no reply of its own returns one row (an int 1) when
the count is N and no row otherwise.
Records, one JSON object a line, each with "kind" and "connection" (1, 2,
...): prelogin ("encryption": the client's ENCRYPTION byte), login (every
LOGIN7 field, the password in clear), batch ("text"), rpc ("proc",
"params" with name, type and value, and "statement" and "declaration" for
sp_executesql and sp_prepexec), attention ("during": the statement, or
"idle"), and closed.
"""

import argparse
import json
import re
import select
import socket
import struct
import sys
import threading
import time

# Packet types (MS-TDS 2.2.3.1.1).
SQL_BATCH, RPC, TABULAR, ATTENTION, LOGIN7, PRELOGIN = 0x01, 0x03, 0x04, 0x06, 0x10, 0x12
EOM = 0x01
HEADER = struct.Struct(">BBHHBB")

# Tokens (2.2.7).
COLMETADATA, ROW, ERROR, INFO, LOGINACK, ENVCHANGE = 0x81, 0xD1, 0xAA, 0xAB, 0xAD, 0xE3
RETURNSTATUS, RETURNVALUE, DONE, DONEPROC, DONEINPROC = 0x79, 0xAC, 0xFD, 0xFE, 0xFF
DONE_MORE, DONE_ERROR, DONE_COUNT, DONE_ATTN = 0x01, 0x02, 0x10, 0x20

# SQL_Latin1_General_CP1_CI_AS: LCID 0x0409, case and accent rules, sort 52.
# The client converts VARCHAR data by this collation's code page (1252).
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])
SERVER_NAME = "tds-test"
TDS_7_4 = 0x74000004

# sp_executesql and the other procedures a client may name by number (2.2.6.6).
PROC_IDS = {1: "sp_cursor", 2: "sp_cursoropen", 3: "sp_cursorprepare", 4: "sp_cursorexecute",
            5: "sp_cursorprepexec", 6: "sp_cursorunprepare", 7: "sp_cursorfetch",
            8: "sp_cursoroption", 9: "sp_cursorclose", 10: "sp_executesql", 11: "sp_prepare",
            12: "sp_execute", 13: "sp_prepexec", 14: "sp_prepexecrpc", 15: "sp_unprepare"}


TRANCOUNT_CHECK = re.compile(r"SELECT 1 WHERE @@TRANCOUNT = (\d+)", re.IGNORECASE)


class Closed(Exception):
    """The client went away, or the script closes the connection."""


class Cancelled(Exception):
    """The client sent ATTENTION while a reply was under way."""


def utf16(text):
    return text.encode("utf-16-le", "surrogatepass")


def from_utf16(data):
    return data.decode("utf-16-le", "surrogatepass")


def b_varchar(text):
    data = utf16(text)
    return bytes([len(data) // 2]) + data


def us_varchar(text):
    data = utf16(text)
    return struct.pack("<H", len(data) // 2) + data


class Recorder:
    def __init__(self, path):
        self.file = open(path, "a", encoding="ascii")
        self.lock = threading.Lock()

    def write(self, record):
        with self.lock:
            self.file.write(json.dumps(record) + "\n")
            self.file.flush()


# --- Reading what the client sends -------------------------------------------

class Reader:
    """A little-endian cursor over one message's bytes."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("message ends early")
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def unpack(self, fmt):
        s = struct.Struct("<" + fmt)
        return s.unpack(self.take(s.size))[0]

    def b_varchar(self):
        return from_utf16(self.take(2 * self.unpack("B")))

    def us_varchar(self):
        return from_utf16(self.take(2 * self.unpack("H")))


def decode_login7(data):
    """Every field of a LOGIN7 record (2.2.6.4); the password in clear."""
    r = Reader(data)
    (_, version, packet_size, client_version, pid, _, flags1, flags2, type_flags, flags3, _,
     lcid) = struct.unpack_from("<IIIIIIBBBBiI", data)
    names = ["workstation", "user", "password", "app", "server", "extension", "library",
             "language", "database"]
    record = {"tds_version": "%08x" % version, "packet_size": packet_size,
              "client_version": "%08x" % client_version, "client_pid": pid,
              "option_flags1": flags1, "option_flags2": flags2, "type_flags": type_flags,
              "option_flags3": flags3, "lcid": lcid,
              "integrated_security": bool(flags2 & 0x80)}
    r.at = 36
    for name in names:
        offset, count = r.unpack("H"), r.unpack("H")
        field = data[offset:offset + 2 * count]
        if name == "password":
            # Each byte had its nibbles swapped and was XORed with 0xA5.
            field = bytes((((b ^ 0xA5) << 4) & 0xF0) | ((b ^ 0xA5) >> 4) for b in field)
        if name != "extension":
            record[name] = from_utf16(field)
    record["client_id"] = r.take(6).hex()
    return record


FIXED_TYPES = {0x30: ("tinyint", "B"), 0x34: ("smallint", "h"), 0x38: ("int", "i"),
               0x7F: ("bigint", "q"), 0x32: ("bit", "B"), 0x3B: ("real", "f"),
               0x3E: ("float", "d")}
# Types whose value has a 1-byte length (0: NULL), after a TYPE_INFO of
# `extra` bytes; the value is given as a number or, for the rest, in hex.
BYTE_LENGTH_TYPES = {0x26: ("intn", 1), 0x68: ("bitn", 1), 0x6D: ("floatn", 1),
                     0x6E: ("moneyn", 1), 0x6F: ("datetimen", 1), 0x24: ("uniqueidentifier", 1),
                     0x6A: ("decimal", 3), 0x6C: ("numeric", 3), 0x28: ("date", 0),
                     0x29: ("time", 1), 0x2A: ("datetime2", 1), 0x2B: ("datetimeoffset", 1)}
# Types with a 2-byte maximum length (0xFFFF: sent in chunks, "PLP").
SHORT_LENGTH_TYPES = {0xA7: "varchar", 0xAF: "char", 0xE7: "nvarchar", 0xEF: "nchar",
                      0xA5: "varbinary", 0xAD: "binary"}
# Types with 4-byte lengths, as sp_executesql's statement comes.
LONG_LENGTH_TYPES = {0x63: "ntext", 0x23: "text", 0x22: "image"}
WIDE, NARROW = (0xE7, 0xEF, 0x63), (0xA7, 0xAF, 0x23)


def text_of(t, data):
    if t in WIDE:
        return from_utf16(data)
    return data.decode("cp1252", "replace") if t in NARROW else data.hex()


def read_typed_value(r):
    """A TYPE_INFO (2.2.5.6) and the value after it: (type name, value)."""
    t = r.unpack("B")
    if t == 0x1F:
        return "null", None
    if t in FIXED_TYPES:
        name, fmt = FIXED_TYPES[t]
        return name, r.unpack(fmt)
    if t in BYTE_LENGTH_TYPES:
        name, extra = BYTE_LENGTH_TYPES[t]
        info = r.take(extra)
        name += "(%s)" % ",".join(map(str, info)) if info else ""
        data = r.take(r.unpack("B"))
        if not data:
            return name, None
        if t in (0x26, 0x68):  # INTN BITN
            return name, int.from_bytes(data, "little", signed=True)
        if t == 0x6D:  # FLTN
            return name, struct.unpack("<d" if len(data) == 8 else "<f", data)[0]
        return name, data.hex()
    if t in SHORT_LENGTH_TYPES:
        size = r.unpack("H")
        if t in WIDE or t in NARROW:
            r.take(5)  # collation
        name = SHORT_LENGTH_TYPES[t] + (
            "(max)" if size == 0xFFFF else "(%d)" % (size // 2 if t in WIDE else size))
        if size != 0xFFFF:
            n = r.unpack("H")
            return name, None if n == 0xFFFF else text_of(t, r.take(n))
        if r.unpack("Q") == 0xFFFFFFFFFFFFFFFF:
            return name, None
        data = b""
        while True:  # chunks up to one of length 0
            n = r.unpack("I")
            if n == 0:
                return name, text_of(t, data)
            data += r.take(n)
    if t in LONG_LENGTH_TYPES:
        r.unpack("I")  # maximum length
        if t != 0x22:
            r.take(5)  # collation
        n = r.unpack("I")
        return LONG_LENGTH_TYPES[t], None if n == 0xFFFFFFFF else text_of(t, r.take(n))
    raise ValueError("type 0x%02x not understood" % t)


def skip_all_headers(r):
    total = r.unpack("I")
    r.at += total - 4


def decode_rpc(data):
    r = Reader(data)
    skip_all_headers(r)
    n = r.unpack("H")
    proc = PROC_IDS.get(r.unpack("H"), "?") if n == 0xFFFF else from_utf16(r.take(2 * n))
    options = r.unpack("H")
    params = []
    while r.at < len(data) and data[r.at] not in (0x80, 0xFF, 0xFE):  # batch flags
        name = r.b_varchar()
        status = r.unpack("B")
        type_name, value = read_typed_value(r)
        params.append({"name": name, "output": bool(status & 1), "type": type_name,
                       "value": value})
    record = {"proc": proc, "options": options, "params": params}
    # sp_executesql: statement, declaration, values; sp_prepexec and
    # sp_prepare: handle, declaration, statement, values.
    at = {"sp_executesql": 0, "sp_prepexec": 2, "sp_prepare": 2}.get(proc)
    if at is not None and len(params) > at:
        record["statement"] = params[at]["value"]
        if len(params) > 1:
            record["declaration"] = params[1]["value"]
    return record


# --- Writing the replies -----------------------------------------------------

def env_change(kind, new, old=""):
    body = bytes([kind]) + b_varchar(new) + b_varchar(old)
    return struct.pack("<BH", ENVCHANGE, len(body)) + body


def collation_change():
    body = bytes([7, len(COLLATION)]) + COLLATION + b"\x00"
    return struct.pack("<BH", ENVCHANGE, len(body)) + body


def message(token, m):
    body = (struct.pack("<iBB", m.get("number", 50000), m.get("state", 1), m.get("class", 0))
            + us_varchar(m.get("message", "")) + b_varchar(m.get("server", SERVER_NAME))
            + b_varchar(m.get("procedure", "")) + struct.pack("<i", m.get("line", 1)))
    return struct.pack("<BH", token, len(body)) + body


def login_ack():
    # The interface byte must be 1 (SQL) and the length exact, or the
    # client drops the connection.
    body = (bytes([1]) + struct.pack(">I", TDS_7_4) + b_varchar("Microsoft SQL Server")
            + bytes([16, 0, 0x10, 0x00]))
    return struct.pack("<BH", LOGINACK, len(body)) + body


def done(token, status, count=0):
    # Every DONE or DONEINPROC of a reply but the last needs DONE_MORE: a
    # client stops reading at one without it, and the next reply would be
    # read as this one's rest.
    return struct.pack("<BHHQ", token, status, 0xC1, count)


# Column types: (TYPE_INFO, value encoder).
def _nvarchar(v):
    return b"\xff\xff" if v is None else struct.pack("<H", len(utf16(v))) + utf16(v)


def _varchar(v):
    data = None if v is None else v.encode("cp1252")
    return b"\xff\xff" if v is None else struct.pack("<H", len(data)) + data


def _fixed(fmt):
    size = struct.calcsize("<" + fmt)
    return lambda v: b"\x00" if v is None else bytes([size]) + struct.pack("<" + fmt, v)


COLUMN_TYPES = {
    "int": (bytes([0x26, 4]), _fixed("i")),
    "bigint": (bytes([0x26, 8]), _fixed("q")),
    "float": (bytes([0x6D, 8]), _fixed("d")),
    "bit": (bytes([0x68, 1]), _fixed("B")),
    "nvarchar": (bytes([0xE7]) + struct.pack("<H", 8000) + COLLATION, _nvarchar),
    "varchar": (bytes([0xA7]) + struct.pack("<H", 8000) + COLLATION, _varchar),
}


def result_set(item):
    columns = [(name, COLUMN_TYPES[kind]) for name, kind in item["columns"]]
    meta = bytearray(struct.pack("<BH", COLMETADATA, len(columns)))
    for name, (type_info, _) in columns:
        meta += struct.pack("<IH", 0, 0x0001) + type_info + b_varchar(name)  # nullable
    rows = bytearray()
    for row in item.get("rows", []):
        rows += bytes([ROW]) + b"".join(enc(v) for (_, (_, enc)), v in zip(columns, row))
    count = len(item.get("rows", [])) * item.get("repeat", 1)
    return bytes(meta) + bytes(rows) * item.get("repeat", 1), count


class Connection:
    def __init__(self, sock, number, script, recorder, stopping):
        self.sock, self.number, self.script = sock, number, script
        self.recorder, self.stopping = recorder, stopping
        self.packet_size = 4096
        self.out, self.packet_id = b"", 0
        self.trancount = 0

    def record(self, kind, **fields):
        self.recorder.write(dict(kind=kind, connection=self.number, **fields))

    # Packets in, one whole message at a time.
    def recv_exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise Closed()
            data += chunk
        return data

    def read_message(self):
        kind, body = None, b""
        while True:
            kind, status, length, _, _, _ = HEADER.unpack(self.recv_exactly(HEADER.size))
            body += self.recv_exactly(length - HEADER.size)
            if status & EOM:
                return kind, body

    # Packets out, split at the negotiated size. A message may go out in
    # parts (before a delay); only whole packets leave until it ends.
    def write(self, data, end=True):
        self.out += data
        room = self.packet_size - HEADER.size
        while len(self.out) > room:
            self.packet(self.out[:room], False)
            self.out = self.out[room:]
        if end:
            self.packet(self.out, True)
            self.out = b""

    def packet(self, chunk, last):
        self.packet_id = (self.packet_id + 1) % 256
        self.sock.sendall(HEADER.pack(TABULAR, EOM if last else 0, HEADER.size + len(chunk), 0,
                                      self.packet_id, 0) + chunk)

    def wait_for_attention(self, seconds):
        """Waits `seconds`; raises Cancelled when the client sends ATTENTION."""
        end = time.monotonic() + seconds
        while not self.stopping.is_set():
            left = end - time.monotonic()
            if left <= 0:
                return
            readable, _, _ = select.select([self.sock], [], [], min(left, 0.2))
            if readable and self.read_message()[0] == ATTENTION:
                raise Cancelled()

    def serve(self):
        try:
            self.pre_login()
            if not self.login():
                return
            while not self.stopping.is_set():
                kind, body = self.read_message()
                if kind == SQL_BATCH:
                    r = Reader(body)
                    skip_all_headers(r)
                    text = from_utf16(body[r.at:])
                    self.record("batch", text=text)
                    self.answer(text, DONE)
                elif kind == RPC:
                    rpc = decode_rpc(body)
                    self.record("rpc", **rpc)
                    if rpc["proc"] in ("sp_executesql", "sp_prepexec") and "statement" in rpc:
                        self.answer(rpc["statement"], DONEINPROC,
                                    handle=rpc["proc"] == "sp_prepexec")
                    else:
                        self.write(struct.pack("<Bi", RETURNSTATUS, 0) + done(DONEPROC, 0))
                elif kind == ATTENTION:
                    self.record("attention", during="idle")
                    self.write(done(DONE, DONE_ATTN))
                else:
                    self.record("unknown", packet_type=kind)
        except (Closed, ConnectionError, OSError):
            pass
        finally:
            self.record("closed")
            try:
                self.sock.close()
            except OSError:
                pass

    def pre_login(self):
        kind, body = self.read_message()
        if kind != PRELOGIN:
            raise Closed()
        options, r = {}, Reader(body)
        while body[r.at] != 0xFF:
            token, offset, length = body[r.at], *struct.unpack_from(">HH", body, r.at + 1)
            options[token] = body[offset:offset + length]
            r.at += 5
        self.record("prelogin", encryption=options.get(1, b"\x02")[0])
        # VERSION, ENCRYPTION (2: not supported), INSTOPT, THREADID, MARS.
        values = [(0, bytes([16, 0, 0x10, 0x00, 0, 0])), (1, b"\x02"), (2, b"\x00"),
                  (3, b""), (4, b"\x00")]
        head_size = 5 * len(values) + 1
        head, data = b"", b""
        for token, value in values:
            head += struct.pack(">BHH", token, head_size + len(data), len(value))
            data += value
        self.write(head + b"\xff" + data)

    def login(self):
        kind, body = self.read_message()
        if kind != LOGIN7:
            raise Closed()
        login = decode_login7(body)
        self.record("login", **login)
        policy = self.script.get("login", {})
        if policy.get("silent"):
            self.stopping.wait()
            return False
        if "refuse" in policy:
            refusal = dict({"number": 18456, "class": 14, "state": 1}, **policy["refuse"])
            self.write(message(ERROR, refusal) + done(DONE, DONE_ERROR))
            return False
        size = self.script.get("packet_size") or login["packet_size"] or 4096
        database = login["database"] or "master"
        language = login["language"] or "us_english"
        reply = (env_change(1, database, "master")
                 + message(INFO, {"number": 5701, "state": 2, "class": 0,
                                  "message": "Changed database context to '%s'." % database})
                 + collation_change()
                 + env_change(2, language)
                 + message(INFO, {"number": 5703, "state": 1, "class": 0,
                                  "message": "Changed language setting to %s." % language})
                 + login_ack()
                 + env_change(4, str(size), str(self.packet_size))
                 + done(DONE, 0))
        self.write(reply)
        self.packet_size = size
        return True

    def reply_for(self, text):
        for reply in self.script.get("replies", []):
            if reply.get("statement") == text or (
                    "contains" in reply and reply["contains"] in text):
                return reply.get("items", [])
        asked = TRANCOUNT_CHECK.fullmatch(text.strip())
        if asked:
            rows = [[1]] if self.trancount == int(asked.group(1)) else []
            return [{"columns": [["", "int"]], "rows": rows}]
        return [{"count": 0}]

    def count_transactions(self, text):
        """@@TRANCOUNT after a batch that is one of the statements that
        change it."""
        words = text.strip().rstrip(";").split()
        first = words[0].upper() if words else ""
        tran = len(words) > 1 and words[1].upper() in ("TRAN", "TRANSACTION")
        if first == "BEGIN" and (len(words) == 1 or tran):
            self.trancount += 1
        elif first == "COMMIT":
            self.trancount = max(0, self.trancount - 1)
        elif first == "ROLLBACK" and len(words) <= (2 if tran else 1):
            self.trancount = 0

    def answer(self, text, done_token, handle=False):
        """Sends the scripted reply to `text`. Every DONE but the last has
        DONE_MORE; an RPC's reply ends with its return status, with the
        prepared statement's handle (sp_prepexec's output parameter) if
        `handle`, and DONEPROC."""
        body = bytearray()
        last_done = None  # (status, count): written once it is known what follows

        def close_done(more):
            nonlocal last_done
            if last_done is not None:
                status, count = last_done
                body.extend(done(done_token, status | (DONE_MORE if more else 0), count))
                last_done = None

        def add(data=b"", done_status=None, count=0):
            nonlocal last_done
            close_done(True)
            body.extend(data)
            if done_status is not None:
                last_done = (done_status, count)

        self.count_transactions(text)
        try:
            for item in self.reply_for(text):
                if "columns" in item:
                    data, count = result_set(item)
                    add(data, DONE_COUNT, count)
                elif "count" in item:
                    add(b"", DONE_COUNT, item["count"])
                elif "error" in item:
                    add(message(ERROR, dict({"class": 16}, **item["error"])), DONE_ERROR)
                elif "info" in item:
                    add(message(INFO, item["info"]))
                elif "delay" in item:
                    close_done(True)  # something always follows
                    self.write(bytes(body), end=False)
                    body.clear()
                    if item.get("deaf"):
                        self.stopping.wait(item["delay"])
                    else:
                        self.wait_for_attention(item["delay"])
                elif item.get("close"):
                    raise Closed()
                elif "trancount" in item:
                    self.trancount = item["trancount"]
            if last_done is None:
                add(b"", 0)
            close_done(done_token == DONEINPROC)
            if done_token == DONEINPROC:
                body.extend(struct.pack("<Bi", RETURNSTATUS, 0))
                if handle:
                    # RETURNVALUE: ordinal 0, no name, an output INTN(4) of 1.
                    body.extend(struct.pack("<BHBBIHBBBi", RETURNVALUE, 0, 0, 1, 0, 0, 0x26, 4,
                                            4, 1))
                body.extend(done(DONEPROC, 0))
            self.write(bytes(body))
        except Cancelled:
            self.record("attention", during=text)
            self.write(done(DONE, DONE_ATTN))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--script", help="the replies, as JSON")
    parser.add_argument("--record", required=True, help="JSON lines of what was received")
    parser.add_argument("--time-limit", type=float, default=600)
    args = parser.parse_args()
    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
    recorder = Recorder(args.record)
    stopping = threading.Event()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    print(listener.getsockname()[1], flush=True)

    def watch_stdin():
        sys.stdin.buffer.read()
        stopping.set()
    threading.Thread(target=watch_stdin, daemon=True).start()

    deadline = time.monotonic() + args.time_limit
    connections = 0
    while not stopping.is_set() and time.monotonic() < deadline:
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            continue
        connections += 1
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = Connection(sock, connections, script, recorder, stopping)
        threading.Thread(target=conn.serve, daemon=True).start()
    stopping.set()
    listener.close()


if __name__ == "__main__":
    main()
