#!/usr/bin/env bash
# Remakes the inputs of the time-stamp and OCSP reply harness. For people, not CI: the outputs are
# committed and the tests never run this. Needs openssl and python3.
#
#   tests/fuzz/make_tsreply_inputs.sh
#
# tsreply_signed_data.der: a detached SignedData by openssl (one SignerInfo, last, as ours), into
# which the harness splices tokens. corpus/tsreply/: replies of a time-stamp authority made by
# "openssl ts -reply" (granted, rejected), answers of an OCSP responder made by "openssl ocsp"
# (good, revoked, unknown, malformedRequest), and a few made by hand at the edges of what the
# client takes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$here/corpus/tsreply"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p "$out"

# A root, and a signer and a time-stamp authority under it.
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -subj '/CN=Raven Fuzz Root' \
  -addext 'basicConstraints=critical,CA:true' -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout signer.key -out signer.csr \
  -subj '/CN=Raven Fuzz Signer' 2>/dev/null
printf 'basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\n' > signer.ext
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -set_serial 0x51 -days 3650 -extfile signer.ext \
  -out signer.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout tsa.key -out tsa.csr \
  -subj '/CN=Raven Fuzz TSA' 2>/dev/null
printf 'basicConstraints=CA:false\nextendedKeyUsage=critical,timeStamping\n' > tsa.ext
openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -set_serial 0x52 -days 3650 -extfile tsa.ext \
  -out tsa.pem 2>/dev/null

# The SignedData: detached, SHA-1 as the signer's default, no capabilities attribute. The signer's
# key is small, so that the SignerInfo's length takes one long-form octet and a token of a hundred
# bytes or so pushes it into two.
printf 'signed ranges of a document\n' > ranges.txt
openssl cms -sign -binary -in ranges.txt -signer signer.pem -inkey signer.key -md sha1 -nosmimecap \
  -outform DER -out "$here/tsreply_signed_data.der"

# Time-stamp replies. The authority takes SHA-1 and SHA-256 under policy 1.2.3.4; SHA-512 or
# another policy is rejected.
cat > tsa.cnf <<CNF
[tsa]
default_tsa = t
[t]
serial = $work/tsaserial
signer_cert = $work/tsa.pem
signer_key = $work/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4
other_policies = 1.2.3.5
digests = sha1, sha256
accuracy = secs:1
ess_cert_id_alg = sha1
CNF
echo 01 > tsaserial
reply() { # name, then the query's options
  local name="$1"
  shift
  openssl ts -query -data ranges.txt "$@" -out "$name.tsq" 2>/dev/null
  openssl ts -reply -config tsa.cnf -queryfile "$name.tsq" -out "$out/$name" 2>/dev/null
}
reply ts_granted_with_certificate -sha1 -cert
reply ts_granted_without_certificate_or_nonce -sha1 -no_nonce
reply ts_granted_sha256_other_policy -sha256 -cert -tspolicy 1.2.3.5
reply ts_rejected_bad_algorithm -sha512
reply ts_rejected_unaccepted_policy -sha1 -tspolicy 1.2.3.9

# OCSP answers of a responder that knows the signer (good), serial 0x60 (revoked) and no other.
printf 'V\t391231235959Z\t\t51\tunknown\t/CN=Raven Fuzz Signer\n' > index.txt
printf 'R\t391231235959Z\t250101000000Z,keyCompromise\t60\tunknown\t/CN=Revoked\n' >> index.txt
answer() { # name, then the request's options
  local name="$1"
  shift
  openssl ocsp -issuer ca.pem "$@" -reqout "$name.req" 2>/dev/null
  openssl ocsp -index index.txt -CA ca.pem -rsigner ca.pem -rkey ca.key -reqin "$name.req" \
    -respout "$out/$name" >/dev/null 2>&1
}
answer ocsp_good -cert signer.pem -no_nonce
answer ocsp_revoked_with_nonce -serial 0x60
answer ocsp_unknown -serial 0x61 -no_nonce
# A request without any certificate is malformed.
printf '\x30\x04\x30\x02\x30\x00' > empty.req
openssl ocsp -index index.txt -CA ca.pem -rsigner ca.pem -rkey ca.key -reqin empty.req \
  -respout "$out/ocsp_malformed_request" >/dev/null 2>&1 || true

# By hand.
python3 - "$out" <<'PY'
import sys

out = sys.argv[1]

def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + head + content

granted = tlv(0x30, tlv(0x02, b"\x00"))

def write(name, data):
    with open(f"{out}/{name}", "wb") as f:
        f.write(data)

# Tokens that are no ContentInfo of signed data, which the client refuses: a NULL, one with a
# long-form length that is not minimal, one with a high tag number, plain nesting.
write("ts_token_is_null", tlv(0x30, granted + b"\x05\x00"))
write("ts_token_length_not_minimal", tlv(0x30, granted + b"\x30\x84\x00\x00\x00\x02\x05\x00"))
write("ts_token_high_tag_number", tlv(0x30, granted + b"\x3f\x81\x00\x02\x05\x00"))
token = b"\x30\x00"
for _ in range(63):
    token = tlv(0x30, token)
write("ts_token_nested_to_the_reader_limit", tlv(0x30, granted + token))
# A ContentInfo of signed data whose content nests as deep as the reader goes: in the SignedData it
# sits eight levels lower.
inner = b"\x30\x00"
for _ in range(61):
    inner = tlv(0x30, inner)
signed_data = tlv(0x06, bytes.fromhex("2a864886f70d010702"))
write("ts_signed_data_nested_to_the_reader_limit", tlv(0x30, granted + tlv(0x30, signed_data + tlv(0xA0, inner))))
# Status granted as a two-byte INTEGER, grantedWithMods, no token, bytes after the reply.
write("ts_status_zero_in_two_bytes", tlv(0x30, tlv(0x30, tlv(0x02, b"\x00\x00")) + b"\x05\x00"))
write("ts_granted_with_mods", tlv(0x30, tlv(0x30, tlv(0x02, b"\x01")) + b"\x05\x00"))
write("ts_granted_without_token", tlv(0x30, granted))
write("ts_bytes_after_the_reply", tlv(0x30, granted + b"\x05\x00") + b"\x00" * 8)
# OCSP: the unauthorized status; a successful shape that is just long enough, and one byte short.
write("ocsp_unauthorized", tlv(0x30, tlv(0x0A, b"\x06")))
for name, size in (("ocsp_successful_shape_101_bytes", 101), ("ocsp_successful_shape_100_bytes", 100)):
    inner = tlv(0x0A, b"\x00")
    pad = size - 2 - len(inner) - 2
    write(name, tlv(0x30, inner + tlv(0xA0, b"\x00" * pad)))
PY
ls -l "$out" "$here/tsreply_signed_data.der"
