#!/usr/bin/env python3
"""Generates the virtual card data: a test CA, card keys and certificates, the
identity link and the social-insurance data objects, and the card profiles.

Everything is made up for tests and manual runs; nothing real is shipped.
Private keys end up in the profiles in the clear (the profiles are test
doubles of a card, written 0600).

Usage: generate_cards.py --out <folder> [--openssl <path>]
"""
import argparse
import base64
import copy
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

OPENSSL = "openssl"

# ---------------------------------------------------------------- DER helpers


def der_len(n):
    if n < 0x80:
        return bytes([n])
    if n < 0x100:
        return bytes([0x81, n])
    if n < 0x10000:
        return bytes([0x82, n >> 8, n & 0xFF])
    raise ValueError("too long")


def tlv(tag, content):
    return bytes([tag]) + der_len(len(content)) + content


def seq(*items):
    return tlv(0x30, b"".join(items))


def der_set(*items):
    return tlv(0x31, b"".join(items))


def utf8(text):
    return tlv(0x0C, text.encode("utf-8"))


def octets_latin1(text):
    return tlv(0x04, text.encode("latin-1"))


def numeric(text):
    return tlv(0x12, text.encode("ascii"))


def printable(text):
    return tlv(0x13, text.encode("ascii"))


def gentime(text):
    return tlv(0x18, text.encode("ascii"))


def integer(value):
    raw = value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big")
    return tlv(0x02, raw)


def oid(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    body = bytearray([arcs[0] * 40 + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        body.extend(reversed(chunk))
    return tlv(0x06, bytes(body))


def bitstring(content):
    return tlv(0x03, b"\x00" + content)


def filler(label, n):
    """Deterministic stand-in bytes (signatures and digests nobody verifies)."""
    out = b""
    counter = 0
    while len(out) < n:
        out += hashlib.sha256(f"{label}/{counter}".encode()).digest()
        counter += 1
    return out[:n]


# ---------------------------------------------------------------- PKI


def run(*args, stdin=None):
    subprocess.run([OPENSSL, *args], check=True, input=stdin,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(work):
    key = os.path.join(work, "ca.key")
    cert = os.path.join(work, "ca.pem")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
        "-days", "7300", "-sha256", "-utf8", "-subj", "/C=AT/O=Quillon Test/CN=calyx Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, cert


KEY_SETS = {
    "rsa2048": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
    "rsa4096": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096"],
    "p256": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
    "p384": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"],
}

HOLDER = "Jörg Prüfmann"


def make_key_and_cert(work, ca_key, ca_cert, name, keyopts, usage, serial):
    key = os.path.join(work, name + ".key")
    csr = os.path.join(work, name + ".csr")
    pem = os.path.join(work, name + ".pem")
    der = os.path.join(work, name + ".der")
    ext = os.path.join(work, name + ".ext")
    run("genpkey", *keyopts, "-out", key)
    run("req", "-new", "-key", key, "-out", csr, "-utf8",
        "-subj", f"/C=AT/CN={HOLDER}/SN=Prüfmann/GN=Jörg/serialNumber={serial}")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n")
        f.write(f"keyUsage=critical,{usage}\n")
    run("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-set_serial", str(serial),
        "-days", "3650", "-sha256", "-extfile", ext, "-out", pem)
    run("x509", "-in", pem, "-outform", "DER", "-out", der)
    with open(key) as f:
        key_pem = f.read()
    with open(der, "rb") as f:
        cert_der = f.read()
    return key_pem, cert_der


def make_key_sets(work, out, ca_key, ca_cert):
    sets = {}
    serial = 1000
    for name, opts in KEY_SETS.items():
        ec = name.startswith("p")
        entry = {}
        for role, usage in (("sig", "nonRepudiation"),
                            ("ekey", "digitalSignature,keyAgreement" if ec else
                             "digitalSignature,keyEncipherment")):
            serial += 1
            key_pem, cert_der = make_key_and_cert(work, ca_key, ca_cert, f"{name}-{role}", opts, usage, serial)
            entry[role] = {"keyPem": key_pem, "der": cert_der}
            with open(os.path.join(out, "certs", f"{name}-{role}.der"), "wb") as f:
                f.write(cert_der)
            shutil.copy(os.path.join(work, f"{name}-{role}.pem"), os.path.join(out, "certs", f"{name}-{role}.pem"))
        sets[name] = entry
    # A signer whose certificate serial is longer than four bytes with its top
    # bit set (the long-serial profile).
    entry = {}
    for role, usage, serial_hex in (("sig", "nonRepudiation", "0x8123456789ABCDEF01"),
                                    ("ekey", "digitalSignature,keyEncipherment", "0x80FEDCBA9876543210")):
        key_pem, cert_der = make_key_and_cert(work, ca_key, ca_cert, f"longserial-{role}", KEY_SETS["rsa2048"],
                                              usage, serial_hex)
        entry[role] = {"keyPem": key_pem, "der": cert_der}
        with open(os.path.join(out, "certs", f"longserial-{role}.der"), "wb") as f:
            f.write(cert_der)
        shutil.copy(os.path.join(work, f"longserial-{role}.pem"), os.path.join(out, "certs", f"longserial-{role}.pem"))
    sets["longserial"] = entry
    return sets


# ---------------------------------------------------------------- card data

ISSUER_TEMPLATE = "http://www.quillon.example/templates/identitylink/idl-test-1.xslt"


def identity_link(given="Jörg", family="Prüfmann", issuer_template=ISSUER_TEMPLATE, person_extra=b""):
    person = seq(utf8("VGVzdFN0YW1temFobDAwMQ=="), utf8(given), utf8(family), utf8("1970-04-01"), person_extra)
    return seq(
        integer(1),
        utf8(issuer_template),
        utf8("urn:uuid:7f1c2a40-5b8e-4d2a-9c61-3e0f5a7b9d12"),
        utf8("2026-01-15T10:00:00+01:00"),
        tlv(0xA0, person),
        seq(integer(int.from_bytes(filler("citizen-key", 128), "big")), integer(65537)),
        bitstring(filler("identity-link-signature", 64)),
        tlv(0xA0, bitstring(filler("reference-digest", 32))),
        tlv(0xA1, bitstring(filler("reference-manifest-digest", 32))),
        tlv(0xA2, bitstring(filler("manifest-reference-digest", 32))),
    )


def attribute(dotted, *values):
    return seq(oid(dotted), der_set(*values))


def ehic():
    return seq(
        attribute("1.2.40.0.10.1.4.1.20", octets_latin1("Österreichische Testkasse")),
        attribute("1.2.40.0.10.1.4.1.21", numeric("80040")),
        attribute("1.2.40.0.10.1.4.1.22", numeric("80040000012345678901")),
        attribute("1.2.40.0.10.1.4.1.23", gentime("20301231235959Z")),
    )


def grunddaten(title=True, given=None, gd3=1, birth="19700401000000Z", extra=b""):
    items = [attribute("1.2.40.0.10.1.4.1.1", numeric("1234010470"))]
    if title:
        items.append(attribute("2.5.4.12", octets_latin1("Dr."), utf8("Dr.")))
    items.append(extra)
    items.append(given if given is not None else attribute("2.5.4.42", octets_latin1("Jörg"), utf8("Jörg")))
    items.append(attribute("2.5.4.4", octets_latin1("Prüfmann"), utf8("Prüfmann")))
    items.append(attribute("1.3.6.1.5.5.7.9.3", printable("M")))
    items.append(attribute("1.3.6.1.5.5.7.9.1", gentime(birth)))
    if gd3 is not None:
        items.append(attribute("1.2.40.0.10.1.4.1.3", integer(gd3)))
    return seq(*items)


# Objects the tests splice into copies of a profile (objects/variants/<name>.der):
# odd identity links and social-insurance objects a card might carry.
def variants():
    link = identity_link()
    grund = grunddaten()
    return {
        "idl-markup-in-name": identity_link(given="Anna & <Maria>", family="O'Brien & Söhne"),
        "idl-long-person-data": identity_link(person_extra=utf8("x" * 140)),
        "idl-wrong-first-byte": b"\x31" + link[1:],
        "idl-unshipped-https": identity_link(
            issuer_template="https://idl.quillon.example/templates/idl-unshipped.xslt"),
        "idl-unshipped-http": identity_link(
            issuer_template="http://idl.quillon.example/templates/idl-unshipped.xslt"),
        "grund-no-title": grunddaten(title=False),
        "grund-given-utf8-only": grunddaten(given=attribute("2.5.4.42", utf8("Jörg"))),
        "grund-no-gd3": grunddaten(gd3=None),
        "grund-gd3-200": grunddaten(gd3=200),
        "grund-unknown-tag": grunddaten(extra=attribute("2.5.4.65", tlv(0x16, b"ia5 value"))),
        "grund-short-time": grunddaten(birth="1970"),
        "grund-value-over-256": grunddaten(extra=attribute("2.5.4.65", utf8("v" * 300))),
        "grund-bad-outer-header": b"\x31" + grund[1:],
    }


# ---------------------------------------------------------------- profiles

# (profile name, token label, model, key set, card type of the model table)
CARD_TYPES = [
    ("acos-emv-a03", "calyx premium a", "ACOS EMV-A03", "rsa2048", 1),
    ("acos-emv-a04", "calyx premium s", "ACOS EMV-A04", "rsa2048", 5),
    ("acos-emv-a05", "calyx premium a", "ACOS EMV-A05", "p256", 6),
    ("starcos-3.1", "calyx premium e-card", "Starcos SPK 3.1", "rsa2048", 3),
    ("starcos-3.4", "calyx premium e-card", "Starcos SPK 3.4", "rsa2048", 7),
    ("starcos-3.4plus", "calyx premium e-card", "Starcos SPK 3.4+", "p384", 7),
    ("atos-5.3", "calyx premium e-card", "ATOS 5.3", "rsa4096", 8),
    ("cardos-5.3", "calyx token", "CardOS 5.3", "p256", 9),
    ("acos-id", "calyx premium s", "ACOS-ID", "rsa2048", 10),
]


def b64(data):
    return base64.b64encode(data).decode("ascii")


def chip_id(name):
    return filler("chip/" + name, 12)


def apdus_for(card_type, name):
    chip = chip_id(name)
    if card_type in (1, 5, 6):
        return [{"command": "80F6000008", "response": (chip[:8] + b"\x90\x00").hex().upper()}]
    if card_type in (7, 8):
        record = b"\x5A\x0A\x00\x00" + chip[:8] + b"\x00\x00"
        return [{"command": "00A4000C023F00", "response": "9000"},
                {"command": "00B08200FA", "response": (record + b"\x90\x00").hex().upper()}]
    if card_type in (9, 10):
        return [{"command": "00A4000C023F00", "response": "9000"},
                {"command": "00A4000C022F02", "response": "9000"},
                {"command": "00B0000000", "response": (chip + b"\x90\x00").hex().upper()}]
    return []


def pins(state="active"):
    return {
        "sig": {"name": "Signatur-PIN", "statusName": "SicSig", "state": state, "value": "123456",
                "transport": "978608", "puk": "12345678", "retries": 3, "maxRetries": 3,
                "pukRetries": 10, "maxPukRetries": 10, "length": 6},
        "card": {"name": "Karten-PIN", "statusName": "GewSig", "state": state, "value": "1234",
                 "transport": "5869", "puk": "87654321", "retries": 3, "maxRetries": 3,
                 "pukRetries": 10, "maxPukRetries": 10, "length": 4},
    }


def card(name, label, model, keyset, card_type, serial, sets, data):
    ks = sets[keyset]
    atr = bytes([0x3B, 0x8C, 0x80, 0x01]) + hashlib.sha1(model.encode()).digest()[:12]
    return {
        "present": True,
        "label": label,
        "manufacturer": "Quillon GmbH",
        "model": model,
        "serial": serial,
        "atr": atr.hex().upper(),
        "resetAtr": atr.hex().upper(),
        "pinStatus": card_type in (3, 7, 8),
        "softwarePinEntry": True,
        "pins": pins(),
        "objects": [
            {"class": "privateKey", "label": "SK.CH.SIG", "id": "01", "pin": "sig", "keyPem": ks["sig"]["keyPem"]},
            {"class": "privateKey", "label": "SK.CH.EKEY", "id": "02", "pin": "card", "keyPem": ks["ekey"]["keyPem"]},
            {"class": "certificate", "label": "C.CH.SIG", "id": "01", "der": b64(ks["sig"]["der"])},
            {"class": "certificate", "label": "C.CH.EKEY", "id": "02", "der": b64(ks["ekey"]["der"])},
            {"class": "data", "label": "PERSONENBINDUNG", "pin": "card", "der": b64(data["idl"])},
        ],
        "attributes": {
            "SV-Personendaten/EHIC": b64(data["ehic"]),
            "SV-Personendaten/Grunddaten": b64(data["grunddaten"]),
        },
        "apdus": apdus_for(card_type, name),
    }


def profile(cards, slots, **extra):
    p = {
        "format": 1,
        "library": {"manufacturer": "Quillon GmbH", "description": "calyx Client PKCS#11 (virtual)",
                    "version": "1.3"},
        "prompt": "scripted",
        "defaultAnswer": "ok",
        "answers": [],
        "fail": {},
        "state": {"nextSession": 1},
        "slots": slots,
        "cards": cards,
    }
    p.update(extra)
    return p


def one_card(c, name="card"):
    return profile({name: c}, [{"id": 1, "card": name}])


def write_json(path, obj):
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(obj, f, indent=2, ensure_ascii=False)
        f.write("\n")
    os.replace(path + ".tmp", path)


def build_profiles(sets, data):
    serial = [4711000000000000]

    def next_serial():
        serial[0] += 1
        return str(serial[0])

    by_type = {}
    profiles = {}
    for name, label, model, keyset, card_type in CARD_TYPES:
        c = card(name, label, model, keyset, card_type, next_serial(), sets, data)
        by_type[name] = c
        profiles[name] = one_card(c)

    main = by_type["starcos-3.4"]

    blank = copy.deepcopy(main)
    blank["serial"] = "0000000000000000"
    blank["pins"] = pins("transport")
    blank["objects"] = [o for o in blank["objects"] if o["class"] == "privateKey"]
    blank["attributes"] = {}
    profiles["blank"] = one_card(blank)

    p = one_card(copy.deepcopy(main))
    p["slots"][0]["removable"] = False
    profiles["non-removable"] = p

    profiles["one-card-two-slots"] = profile({"card": copy.deepcopy(main)},
                                             [{"id": 1, "card": "card"}, {"id": 2, "card": "card"}])
    profiles["two-cards"] = profile({"first": copy.deepcopy(main), "second": copy.deepcopy(by_type["cardos-5.3"])},
                                    [{"id": 1, "card": "first"}, {"id": 2, "card": "second"}])

    unknown = copy.deepcopy(main)
    unknown["model"] = "Virtcard X1"
    unknown["pinStatus"] = False
    profiles["unknown-model"] = one_card(unknown)

    other_label = copy.deepcopy(by_type["starcos-3.4plus"])
    other_label["label"] = "calyx token"
    profiles["starcos-other-label"] = one_card(other_label)

    many_cards, many_slots = {}, []
    for i in range(129):
        c = copy.deepcopy(main)
        c["serial"] = "9%015d" % i
        c["label"] = "calyx premium e-card %d" % i
        c["objects"] = []
        c["attributes"] = {}
        many_cards["c%03d" % i] = c
        many_slots.append({"id": i + 1, "card": "c%03d" % i})
    profiles["tokens-129"] = profile(many_cards, many_slots)

    failing = copy.deepcopy(main)
    failing["fail"] = {"C_GetTokenInfo": "CKR_DEVICE_ERROR"}
    profiles["token-info-fails"] = profile({"failing": failing, "good": copy.deepcopy(by_type["cardos-5.3"])},
                                           [{"id": 1, "card": "failing"}, {"id": 2, "card": "good"}])

    p = one_card(copy.deepcopy(main))
    p["fail"] = {"C_Initialize": "CKR_GENERAL_ERROR"}
    profiles["initialize-fails"] = p

    profiles["no-card"] = profile({}, [{"id": 1}])

    removed = copy.deepcopy(main)
    removed["present"] = False
    profiles["removed-card"] = one_card(removed)

    blocked = copy.deepcopy(main)
    blocked["pins"]["sig"].update(state="blocked", retries=0)
    profiles["blocked-pin"] = one_card(blocked)

    sign_error = copy.deepcopy(main)
    sign_error["fail"] = {"C_Sign": "CKR_DEVICE_ERROR"}
    profiles["sign-error"] = one_card(sign_error)

    no_ekey = copy.deepcopy(main)
    no_ekey["objects"] = [o for o in no_ekey["objects"] if o["label"] != "C.CH.EKEY"]
    profiles["no-ekey-certificate"] = one_card(no_ekey)

    no_ehic = copy.deepcopy(main)
    del no_ehic["attributes"]["SV-Personendaten/EHIC"]
    profiles["no-ehic"] = one_card(no_ehic)

    bad_cert = copy.deepcopy(main)
    for o in bad_cert["objects"]:
        if o["label"] == "C.CH.SIG":
            o["der"] = b64(b"\x30\x03\x02\x01\x00")
    profiles["bad-certificate"] = one_card(bad_cert)

    prefixed = copy.deepcopy(main)
    prefixed["labelMatch"] = "contains"
    for o in prefixed["objects"]:
        if o["class"] != "data":
            o["label"] = "X." + o["label"]
    profiles["prefixed-labels"] = one_card(prefixed)

    no_software_pin = copy.deepcopy(by_type["acos-emv-a04"])
    no_software_pin["softwarePinEntry"] = False
    profiles["no-software-pin"] = one_card(no_software_pin)

    # An EC key on a card whose hash is RIPEMD-160 (its CMS signatures use SHA-1).
    profiles["starcos-3.1-ec"] = one_card(card("starcos-3.1-ec", "calyx premium e-card", "Starcos SPK 3.1", "p256", 3,
                                               next_serial(), sets, data))
    long_serial = copy.deepcopy(main)
    long_serial["objects"] = card("long-serial", main["label"], main["model"], "longserial", 7, main["serial"],
                                  sets, data)["objects"]
    profiles["long-serial"] = one_card(long_serial)
    # Certificate values followed by padding, as some cards store them.
    padded = copy.deepcopy(main)
    for o in padded["objects"]:
        if o["class"] == "certificate":
            o["der"] = b64(base64.b64decode(o["der"]) + b"\xFF" * 32)
    profiles["padded-certificate"] = one_card(padded)

    # What a manual run uses: the main card, PIN prompts through the prompt program.
    default = one_card(copy.deepcopy(main))
    default["prompt"] = "program"
    return profiles, default


def main():
    global OPENSSL
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--openssl", default="openssl")
    args = ap.parse_args()
    OPENSSL = args.openssl
    out = os.path.abspath(args.out)
    os.makedirs(out, mode=0o700, exist_ok=True)
    for sub in ("certs", "profiles", "objects"):
        os.makedirs(os.path.join(out, sub), mode=0o700, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=out) as work:
        ca_key, ca_cert = make_ca(work)
        shutil.copy(ca_cert, os.path.join(out, "certs", "ca.pem"))
        run("x509", "-in", ca_cert, "-outform", "DER", "-out", os.path.join(out, "certs", "ca.der"))
        sets = make_key_sets(work, out, ca_key, ca_cert)
    data = {"idl": identity_link(), "ehic": ehic(), "grunddaten": grunddaten()}
    for name, blob in (("personenbindung.der", data["idl"]), ("ehic.der", data["ehic"]),
                       ("grunddaten.der", data["grunddaten"])):
        with open(os.path.join(out, "objects", name), "wb") as f:
            f.write(blob)
    os.makedirs(os.path.join(out, "objects", "variants"), mode=0o700, exist_ok=True)
    for name, blob in variants().items():
        with open(os.path.join(out, "objects", "variants", name + ".der"), "wb") as f:
            f.write(blob)
    profiles, default = build_profiles(sets, data)
    for name, p in profiles.items():
        write_json(os.path.join(out, "profiles", name + ".json"), p)
    write_json(os.path.join(out, "default.json"), default)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except subprocess.CalledProcessError as e:
        sys.stderr.write("openssl failed: %s\n%s\n" % (" ".join(e.cmd), (e.stderr or b"").decode(errors="replace")))
        sys.exit(1)
