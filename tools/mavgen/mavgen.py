#!/usr/bin/env python3
"""Generates the MAVLink 2 C headers from the XML message definitions.

Usage: mavgen.py DEFINITIONS_DIR OUTPUT_DIR

Every XML file of DEFINITIONS_DIR becomes a dialect folder OUTPUT_DIR/<name>/ with mavlink.h
(include that one), <name>.h (enums, message table, includes), version.h and one
mavlink_msg_<message>.h per message the file defines. The shared helpers of c_library/ are
copied to OUTPUT_DIR. Only the Python 3 standard library is used.
"""

import os
import re
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED_HEADERS = [
    "checksum.h", "mavlink_types.h", "protocol.h", "mavlink_helpers.h", "mavlink_get_info.h",
    "mavlink_sha256.h",
]

TYPE_SIZES = {
    "char": 1, "uint8_t": 1, "int8_t": 1,
    "uint16_t": 2, "int16_t": 2,
    "uint32_t": 4, "int32_t": 4, "float": 4,
    "uint64_t": 8, "int64_t": 8, "double": 8,
}
TYPE_IDS = {
    "char": "MAVLINK_TYPE_CHAR", "uint8_t": "MAVLINK_TYPE_UINT8_T", "int8_t": "MAVLINK_TYPE_INT8_T",
    "uint16_t": "MAVLINK_TYPE_UINT16_T", "int16_t": "MAVLINK_TYPE_INT16_T",
    "uint32_t": "MAVLINK_TYPE_UINT32_T", "int32_t": "MAVLINK_TYPE_INT32_T",
    "uint64_t": "MAVLINK_TYPE_UINT64_T", "int64_t": "MAVLINK_TYPE_INT64_T",
    "float": "MAVLINK_TYPE_FLOAT", "double": "MAVLINK_TYPE_DOUBLE",
}
DEFAULT_VERSION = 2


class GenError(Exception):
    pass


class Field:
    def __init__(self, name, type_text, extension, description, print_format=None):
        self.name = name
        self.print_format = print_format
        self.description = description
        self.extension = extension
        self.is_version = type_text == "uint8_t_mavlink_version"
        m = re.fullmatch(r"([a-z0-9_]+)(?:\[(\d+)\])?", type_text)
        if not m:
            raise GenError("unknown field type %r of %s" % (type_text, name))
        self.type = "uint8_t" if self.is_version else m.group(1)
        if self.type not in TYPE_SIZES:
            raise GenError("unknown field type %r of %s" % (type_text, name))
        self.array_length = int(m.group(2)) if m.group(2) else 0
        self.type_size = TYPE_SIZES[self.type]
        self.wire_length = self.type_size * max(1, self.array_length)
        self.wire_offset = 0


class Message:
    def __init__(self, msgid, name, description, fields, version):
        self.id = msgid
        self.name = name
        self.lname = name.lower()
        self.description = description
        self.fields = fields  # definition order: the order of the pack arguments
        self.version = version  # value of a uint8_t_mavlink_version field
        base = [f for f in fields if not f.extension]
        # Wire order: largest element type first (stable), extensions after, as declared.
        self.wire_fields = sorted(base, key=lambda f: -f.type_size) + [
            f for f in fields if f.extension
        ]
        offset = 0
        for f in self.wire_fields:
            f.wire_offset = offset
            offset += f.wire_length
        self.max_len = offset
        self.min_len = sum(f.wire_length for f in base)
        if self.max_len > 255:
            raise GenError("message %s is longer than 255 bytes" % name)
        self.crc_extra = crc_extra(name, [f for f in self.wire_fields if not f.extension])
        self.flags = 0
        self.target_system_ofs = 0
        self.target_component_ofs = 0
        for f in self.wire_fields:
            if f.name == "target_system":
                self.flags |= 1
                self.target_system_ofs = f.wire_offset
            elif f.name == "target_component":
                self.flags |= 2
                self.target_component_ofs = f.wire_offset


class Enum:
    def __init__(self, name, description):
        self.name = name
        self.description = description
        self.entries = []  # (name, value, description)


class Definition:
    """One XML file: its own enums and messages, and the files it includes."""

    def __init__(self, path):
        self.basename = os.path.splitext(os.path.basename(path))[0]
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError as e:
            raise GenError("%s: %s" % (path, e))
        self.includes = [
            os.path.splitext(os.path.basename(i.text.strip()))[0] for i in root.findall("include")
        ]
        version = root.findtext("version")
        self.version = int(version) if version and version.strip() else None
        self.enums = []
        for e in root.findall("enums/enum"):
            en = Enum(e.get("name"), text_of(e, "description"))
            last = -1
            for entry in e.findall("entry"):
                value = entry.get("value")
                last = int(value, 0) if value is not None else last + 1
                en.entries.append((entry.get("name"), last, text_of(entry, "description")))
            self.enums.append(en)
        self.messages = []
        for m in root.findall("messages/message"):
            fields = []
            extension = False
            for child in m:
                if child.tag == "extensions":
                    extension = True
                elif child.tag == "field":
                    fields.append(
                        Field(child.get("name"), child.get("type"), extension, flat(child.text),
                              child.get("print_format"))
                    )
            self.messages.append(
                Message(int(m.get("id")), m.get("name"), text_of(m, "description"), fields,
                        self.version if self.version is not None else DEFAULT_VERSION)
            )


def text_of(element, tag):
    return flat(element.findtext(tag))


def flat(text):
    """One line of text, safe inside a C comment."""
    return " ".join((text or "").split()).replace("*/", "* /")


def crc_accumulate(byte, crc):
    tmp = byte ^ (crc & 0xFF)
    tmp = (tmp ^ (tmp << 4)) & 0xFF
    return ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xFFFF


def crc_extra(name, fields):
    """The seed byte that ties a frame to its definition: message name, then the type, name and
    array length of each non-extension field in wire order."""
    crc = 0xFFFF
    data = bytearray((name + " ").encode())
    for f in fields:
        data += (f.type + " ").encode()
        data += (f.name + " ").encode()
        if f.array_length:
            data.append(f.array_length)
    for b in data:
        crc = crc_accumulate(b, crc)
    return (crc & 0xFF) ^ (crc >> 8)


def closure(name, definitions, seen=None):
    """The dialect and everything it includes, each once, the dialect first."""
    if seen is None:
        seen = []
    if name in seen:
        return seen
    if name not in definitions:
        raise GenError("included definition %s.xml is missing" % name)
    seen.append(name)
    for inc in definitions[name].includes:
        closure(inc, definitions, seen)
    return seen


def merged_enums(names, definitions):
    """Enums of several files merged by name (a dialect may add entries to an included enum),
    in first-definition order with the included files' entries first."""
    merged = {}
    order = []
    for name in reversed(names):
        for en in definitions[name].enums:
            if en.name not in merged:
                merged[en.name] = Enum(en.name, en.description)
                order.append(en.name)
            target = merged[en.name]
            if not target.description:
                target.description = en.description
            known = {e[0] for e in target.entries}
            target.entries += [e for e in en.entries if e[0] not in known]
    return merged, order


def generated_line(command):
    return "// Generated by %s from the MAVLink XML definitions; do not edit.\n" % command


def write(path, text, command):
    with open(path, "w", newline="\n") as f:
        f.write(generated_line(command))
        f.write(text)


def c_type_arg(f):
    if f.array_length:
        return "const %s* %s" % (f.type, f.name)
    return "%s %s" % (f.type, f.name)


def message_header(msg):
    up = msg.name
    lo = msg.lname
    out = []
    w = out.append
    w("#pragma once\n")
    w("// MESSAGE %s PACKING\n\n" % up)
    if msg.description:
        w("// %s\n" % msg.description)
    w("#define MAVLINK_MSG_ID_%s %d\n\n" % (up, msg.id))
    w("MAVPACKED(typedef struct __mavlink_%s_t {\n" % lo)
    for f in msg.wire_fields:
        dim = "[%d]" % f.array_length if f.array_length else ""
        w("    %s %s%s; /*< %s*/\n" % (f.type, f.name, dim, f.description))
    w("}) mavlink_%s_t;\n\n" % lo)
    for key, value in (("LEN", msg.max_len), ("MIN_LEN", msg.min_len)):
        w("#define MAVLINK_MSG_ID_%s_%s %d\n" % (up, key, value))
    for key, value in (("LEN", msg.max_len), ("MIN_LEN", msg.min_len)):
        w("#define MAVLINK_MSG_ID_%d_%s %d\n" % (msg.id, key, value))
    w("\n#define MAVLINK_MSG_ID_%s_CRC %d\n" % (up, msg.crc_extra))
    w("#define MAVLINK_MSG_ID_%d_CRC %d\n\n" % (msg.id, msg.crc_extra))
    for f in msg.fields:
        if f.array_length:
            w("#define MAVLINK_MSG_%s_FIELD_%s_LEN %d\n" % (up, f.name.upper(), f.array_length))
    w("\n")

    w("#define MAVLINK_MESSAGE_INFO_%s { \\\n    %d, \\\n    \"%s\", \\\n    %d, \\\n    { "
      % (up, msg.id, up, len(msg.fields)))
    rows = []
    for f in msg.fields:
        fmt = '"%s"' % f.print_format if f.print_format else "NULL"
        rows.append('{"%s", %s, %s, %d, %d, offsetof(mavlink_%s_t, %s)}'
                    % (f.name, fmt, TYPE_IDS[f.type], f.array_length, f.wire_offset, lo, f.name))
    w(", \\\n      ".join(rows))
    w(" } \\\n}\n\n")

    args = [c_type_arg(f) for f in msg.fields if not f.is_version]

    def fill_packet():
        body = ["    mavlink_%s_t packet;\n" % lo]
        for f in msg.wire_fields:
            if f.is_version:
                body.append("    packet.%s = %d;\n" % (f.name, msg.version))
            elif f.type == "char" and f.array_length:
                body.append("    mav_array_assign_char(packet.%s, %s, %d);\n"
                            % (f.name, f.name, f.array_length))
            elif f.array_length:
                body.append("    mav_array_memcpy(packet.%s, %s, sizeof(%s) * %d);\n"
                            % (f.name, f.name, f.type, f.array_length))
            else:
                body.append("    packet.%s = %s;\n" % (f.name, f.name))
        body.append("    memcpy(_MAV_PAYLOAD_NON_CONST(msg), &packet, MAVLINK_MSG_ID_%s_LEN);\n"
                    % up)
        body.append("    msg->msgid = MAVLINK_MSG_ID_%s;\n" % up)
        return "".join(body)

    consts = "MAVLINK_MSG_ID_{0}_MIN_LEN, MAVLINK_MSG_ID_{0}_LEN, MAVLINK_MSG_ID_{0}_CRC".format(up)
    tail = "".join(", " + a for a in args)
    w("static inline uint16_t mavlink_msg_%s_pack(uint8_t system_id, uint8_t component_id, "
      "mavlink_message_t* msg%s)\n{\n" % (lo, tail))
    w(fill_packet())
    w("    return mavlink_finalize_message(msg, system_id, component_id, %s);\n}\n\n" % consts)

    w("static inline uint16_t mavlink_msg_%s_pack_chan(uint8_t system_id, uint8_t component_id, "
      "uint8_t chan, mavlink_message_t* msg%s)\n{\n" % (lo, tail))
    w(fill_packet())
    w("    return mavlink_finalize_message_chan(msg, system_id, component_id, chan, %s);\n}\n\n"
      % consts)

    # Encoding copies the record as it lies in memory (its layout is the wire layout), then
    # applies what packing would: texts end at their terminator, the version byte is fixed.
    def copy_record():
        body = ["    char* payload = _MAV_PAYLOAD_NON_CONST(msg);\n",
                "    memcpy(payload, %s, MAVLINK_MSG_ID_%s_LEN);\n" % (lo, up)]
        for f in msg.wire_fields:
            if f.is_version:
                body.append("    payload[%d] = %d;\n" % (f.wire_offset, msg.version))
            elif f.type == "char" and f.array_length:
                body.append("    mav_array_assign_char(payload + %d, payload + %d, %d);\n"
                            % (f.wire_offset, f.wire_offset, f.array_length))
        body.append("    msg->msgid = MAVLINK_MSG_ID_%s;\n" % up)
        return "".join(body)

    w("static inline uint16_t mavlink_msg_%s_encode(uint8_t system_id, uint8_t component_id, "
      "mavlink_message_t* msg, const mavlink_%s_t* %s)\n{\n" % (lo, lo, lo))
    w(copy_record())
    w("    return mavlink_finalize_message(msg, system_id, component_id, %s);\n}\n\n" % consts)
    w("static inline uint16_t mavlink_msg_%s_encode_chan(uint8_t system_id, "
      "uint8_t component_id, uint8_t chan, mavlink_message_t* msg, const mavlink_%s_t* %s)\n{\n"
      % (lo, lo, lo))
    w(copy_record())
    w("    return mavlink_finalize_message_chan(msg, system_id, component_id, chan, %s);\n}\n\n"
      % consts)

    for f in msg.fields:
        if f.array_length:
            w("static inline uint16_t mavlink_msg_%s_get_%s(const mavlink_message_t* msg, %s* %s)"
              "\n{\n    return _MAV_RETURN_%s_array(msg, %s, %d, %d);\n}\n\n"
              % (lo, f.name, f.type, f.name, f.type, f.name, f.array_length, f.wire_offset))
        else:
            w("static inline %s mavlink_msg_%s_get_%s(const mavlink_message_t* msg)\n{\n"
              "    return _MAV_RETURN_%s(msg, %d);\n}\n\n"
              % (f.type, lo, f.name, f.type, f.wire_offset))

    w("// Fields the frame did not carry (truncated or from an older sender) read as zero.\n")
    w("static inline void mavlink_msg_%s_decode(const mavlink_message_t* msg, mavlink_%s_t* %s)"
      "\n{\n" % (lo, lo, lo))
    w("    const uint8_t len = msg->len < MAVLINK_MSG_ID_{0}_LEN ? msg->len : "
      "MAVLINK_MSG_ID_{0}_LEN;\n".format(up))
    w("    memset(%s, 0, MAVLINK_MSG_ID_%s_LEN);\n" % (lo, up))
    w("    memcpy(%s, _MAV_PAYLOAD(msg), len);\n}\n" % lo)
    return "".join(out)


def enum_block(en):
    out = ["#ifndef HAVE_ENUM_%s\n#define HAVE_ENUM_%s\n" % (en.name, en.name)]
    if en.description:
        out.append("// %s\n" % en.description)
    out.append("typedef enum %s {\n" % en.name)
    for name, value, description in en.entries:
        comment = " // %s" % description if description else ""
        out.append("    %s = %d,%s\n" % (name, value, comment))
    end = max([v for _, v, _ in en.entries], default=-1) + 1
    out.append("    %s_ENUM_END = %d,\n" % (en.name, end))
    out.append("} %s;\n#endif\n\n" % en.name)
    return "".join(out)


def dialect_header(name, definitions, messages):
    names = closure(name, definitions)
    own = definitions[name]
    merged, order = merged_enums(names, definitions)
    # Enums this file defines, and enums several files of the dialect extend (merged here so
    # the dialect sees every entry; the included headers' guards then skip theirs).
    defined_in = {}
    for n in names:
        for en in definitions[n].enums:
            defined_in.setdefault(en.name, set()).add(n)
    own_names = {en.name for en in own.enums}
    emitted = [e for e in order if e in own_names or len(defined_in[e]) > 1]

    guard = name.upper()
    out = []
    w = out.append
    w("#pragma once\n\n")
    w("#ifndef MAVLINK_H\n#error include mavlink.h of this folder, not %s.h\n#endif\n\n" % name)
    w("#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n")
    w("// Message table of the dialect: id, CRC extra, minimum and maximum payload length,\n")
    w("// target flags and offsets.\n")
    w("#ifndef MAVLINK_MESSAGE_CRCS\n#define MAVLINK_MESSAGE_CRCS {")
    rows = ["{%d, %d, %d, %d, %d, %d, %d}" % (
        m.id, m.crc_extra, m.min_len, m.max_len, m.flags, m.target_system_ofs,
        m.target_component_ofs) for m in sorted(messages.values(), key=lambda m: m.id)]
    w(", \\\n    ".join(rows))
    w("}\n#endif\n\n")
    w("// Field descriptions of every message, by id, and the ids by name (the dialect first\n")
    w("// included is the one described).\n")
    w("#ifndef MAVLINK_MESSAGE_INFO\n#define MAVLINK_MESSAGE_INFO {")
    by_id = sorted(messages.values(), key=lambda m: m.id)
    w(", \\\n    ".join("MAVLINK_MESSAGE_INFO_%s" % m.name for m in by_id))
    w("}\n#define MAVLINK_MESSAGE_NAMES {")
    by_name = sorted(messages.values(), key=lambda m: m.name)
    w(", \\\n    ".join('{"%s", %d}' % (m.name, m.id) for m in by_name))
    w("}\n#endif\n\n")
    w('#include "../protocol.h"\n\n')
    w("#define MAVLINK_ENABLED_%s\n\n" % guard)
    w("// ENUM DEFINITIONS\n\n")
    for e in emitted:
        w(enum_block(merged[e]))
    version = own.version if own.version is not None else DEFAULT_VERSION
    w("#ifndef MAVLINK_VERSION\n#define MAVLINK_VERSION %d\n#endif\n\n" % version)
    w("#ifdef __cplusplus\n}\n#endif\n\n")
    w("// MESSAGE DEFINITIONS\n")
    for m in own.messages:
        w('#include "./mavlink_msg_%s.h"\n' % m.lname)
    w("\n// INCLUDED DEFINITIONS\n")
    for inc in own.includes:
        w('#include "../%s/%s.h"\n' % (inc, inc))
    return "".join(out)


def mavlink_header(name):
    return (
        "#pragma once\n"
        "#ifndef MAVLINK_H\n#define MAVLINK_H\n\n"
        "#ifndef MAVLINK_STX\n#define MAVLINK_STX 253\n#endif\n\n"
        "#ifndef MAVLINK_ENDIAN\n#define MAVLINK_ENDIAN MAVLINK_LITTLE_ENDIAN\n#endif\n\n"
        "#ifndef MAVLINK_ALIGNED_FIELDS\n#define MAVLINK_ALIGNED_FIELDS 1\n#endif\n\n"
        "#ifndef MAVLINK_CRC_EXTRA\n#define MAVLINK_CRC_EXTRA 1\n#endif\n\n"
        "#ifndef MAVLINK_COMMAND_24BIT\n#define MAVLINK_COMMAND_24BIT 1\n#endif\n\n"
        '#include "version.h"\n#include "%s.h"\n#include "../mavlink_get_info.h"\n\n'
        "#endif  // MAVLINK_H\n" % name
    )


def version_header(messages):
    longest = max([m.max_len for m in messages.values()], default=0)
    return (
        "#pragma once\n\n"
        '#define MAVLINK_WIRE_PROTOCOL_VERSION "2.0"\n'
        "#define MAVLINK_MAX_DIALECT_PAYLOAD_SIZE %d\n" % longest
    )


def dialect_messages(name, definitions):
    messages = {}
    for n in closure(name, definitions):
        for m in definitions[n].messages:
            other = messages.get(m.id)
            if other is not None and other.name != m.name:
                raise GenError("%s.xml: message id %d is both %s and %s"
                               % (name, m.id, other.name, m.name))
            messages.setdefault(m.id, m)
    return messages


def generate(definitions_dir, output_dir):
    files = sorted(f for f in os.listdir(definitions_dir) if f.endswith(".xml"))
    if not files:
        raise GenError("no XML definitions in %s" % definitions_dir)
    definitions = {}
    for f in files:
        d = Definition(os.path.join(definitions_dir, f))
        definitions[d.basename] = d
    command = "python3 tools/mavgen/mavgen.py <message_definitions> mavlink_sdk/mavlink"
    os.makedirs(output_dir, exist_ok=True)
    for header in SHARED_HEADERS:
        with open(os.path.join(HERE, "c_library", header)) as src:
            write(os.path.join(output_dir, header), src.read(), command)
    for name in sorted(definitions):
        folder = os.path.join(output_dir, name)
        os.makedirs(folder, exist_ok=True)
        for old in os.listdir(folder):
            if old.endswith(".h"):
                os.remove(os.path.join(folder, old))
        messages = dialect_messages(name, definitions)
        for m in definitions[name].messages:
            write(os.path.join(folder, "mavlink_msg_%s.h" % m.lname), message_header(m), command)
        write(os.path.join(folder, name + ".h"), dialect_header(name, definitions, messages),
              command)
        write(os.path.join(folder, "mavlink.h"), mavlink_header(name), command)
        write(os.path.join(folder, "version.h"), version_header(messages), command)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: %s DEFINITIONS_DIR OUTPUT_DIR\n" % argv[0])
        return 2
    try:
        generate(argv[1], argv[2])
    except (GenError, OSError, ValueError) as e:
        sys.stderr.write("mavgen: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
