"""Reads the version information and the application manifest back from a
Windows executable, one "key=value" line each:

    python3 pe_resources.py FILE.exe
    FileVersion=0.1.1 ... ProductName=reelbox ... (the string table)
    FixedFileVersion=0.1.1.0
    manifest.requestedExecutionLevel=asInvoker
    manifest.longPathAware=true
    manifest.supportedOS={35138b9a-...}          (one line each)
"""
import struct
import sys
import xml.etree.ElementTree as ET

RT_VERSION, RT_MANIFEST = 16, 24


def sections(pe):
    offset = struct.unpack_from("<I", pe, 0x3C)[0]
    if pe[offset:offset + 4] != b"PE\0\0":
        sys.exit("not a PE file")
    count, optional_size = struct.unpack_from("<H12xH", pe, offset + 6)
    optional = offset + 24
    if struct.unpack_from("<H", pe, optional)[0] != 0x20B:
        sys.exit("not a PE32+ file")
    # Data directory 2 (resources) of a PE32+ optional header.
    resource_rva = struct.unpack_from("<I", pe, optional + 112 + 2 * 8)[0]
    table = optional + optional_size
    found = [struct.unpack_from("<8xIIII", pe, table + 40 * i) for i in range(count)]
    return resource_rva, found


def reader(pe):
    resource_rva, found = sections(pe)
    if resource_rva == 0:
        sys.exit("no resources")

    def at(rva):
        for size, address, raw_size, raw in found:
            if address <= rva < address + max(size, raw_size):
                return raw + rva - address
        sys.exit(f"address {rva:#x} is in no section")

    return at(resource_rva), at


def resources(pe):
    """{(type, id): bytes} for resources with numeric types and ids."""
    root, at = reader(pe)

    def entries(directory):
        named, ids = struct.unpack_from("<12xHH", pe, root + directory)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", pe, root + directory + 16 + 8 * i)
            yield name, target

    found = {}
    for type_id, type_dir in entries(0):
        for name_id, name_dir in entries(type_dir & 0x7FFFFFFF):
            for _, leaf in entries(name_dir & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", pe, root + leaf)
                found[(type_id, name_id)] = pe[at(rva):at(rva) + size]
    return found


def version_blocks(data, offset=0, end=None):
    """Walks VS_VERSIONINFO: yields (key, value bytes, is text) for every node."""
    end = len(data) if end is None else end
    while offset + 6 <= end:
        length, value_length, is_text = struct.unpack_from("<HHH", data, offset)
        if length == 0:
            return
        key_end = offset + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[offset + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if is_text else value_length
        yield key, data[value_at:value_at + value_size], is_text
        children = (value_at + value_size + 3) & ~3
        yield from version_blocks(data, children, offset + length)
        offset = (offset + length + 3) & ~3


def version_lines(data):
    for key, value, is_text in version_blocks(data):
        if key == "VS_VERSION_INFO":
            signature, _, ms, ls = struct.unpack_from("<IIII", value)
            if signature != 0xFEEF04BD:
                sys.exit("no VS_FIXEDFILEINFO")
            yield f"FixedFileVersion={ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
        elif is_text and value:
            yield f"{key}={value.decode('utf-16-le').rstrip(chr(0))}"


def manifest_lines(data):
    for element in ET.fromstring(data).iter():
        tag = element.tag.split("}")[-1]
        if tag == "requestedExecutionLevel":
            yield f"manifest.requestedExecutionLevel={element.get('level')}"
        elif tag == "longPathAware":
            yield f"manifest.longPathAware={element.text.strip()}"
        elif tag == "supportedOS":
            yield f"manifest.supportedOS={element.get('Id')}"


def main():
    with open(sys.argv[1], "rb") as f:
        found = resources(f.read())
    for type_id, lines in ((RT_VERSION, version_lines), (RT_MANIFEST, manifest_lines)):
        data = found.get((type_id, 1))
        if data is None:
            sys.exit(f"no resource of type {type_id} with id 1")
        for line in lines(data):
            print(line)


main()
