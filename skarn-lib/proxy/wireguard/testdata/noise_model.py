#!/usr/bin/env python3
"""An independent model of the WireGuard handshake, transport and cookie
messages, written from the protocol's description with python3-cryptography
and hashlib. Given fixed keys, ephemerals, indices and timestamps (the same
the C++ test feeds its tunnel), it prints every message of a session as JSON
so the test can compare byte for byte."""
import hashlib
import hmac
import json
import struct
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"


def HASH(*parts):
    return hashlib.blake2s(b"".join(parts)).digest()


def MAC(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def HMAC(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def KDF(n, key, data):
    t0 = HMAC(key, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = HMAC(t0, prev + bytes([i]))
        out.append(prev)
    return out


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def DH(priv, public):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(public))


def AEAD(key, counter, plain, aad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, aad)


def AEAD_OPEN(key, counter, sealed, aad):
    return ChaCha20Poly1305(key).decrypt(b"\0" * 4 + struct.pack("<Q", counter), sealed, aad)


def _rotl(v, c):
    return ((v << c) & 0xffffffff) | (v >> (32 - c))


def _quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xffffffff; s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xffffffff; s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xffffffff; s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xffffffff; s[b] = _rotl(s[b] ^ s[c], 7)


def hchacha20(key, nonce16):
    s = list(struct.unpack("<4I", b"expand 32-byte k")) + list(struct.unpack("<8I", key)) + \
        list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        _quarter(s, 0, 4, 8, 12); _quarter(s, 1, 5, 9, 13); _quarter(s, 2, 6, 10, 14); _quarter(s, 3, 7, 11, 15)
        _quarter(s, 0, 5, 10, 15); _quarter(s, 1, 6, 11, 12); _quarter(s, 2, 7, 8, 13); _quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def XAEAD(key, nonce24, plain, aad):
    return ChaCha20Poly1305(hchacha20(key, nonce24[:16])).encrypt(b"\0" * 4 + nonce24[16:], plain, aad)


def XAEAD_OPEN(key, nonce24, sealed, aad):
    return ChaCha20Poly1305(hchacha20(key, nonce24[:16])).decrypt(b"\0" * 4 + nonce24[16:], sealed, aad)


def initiation(s_i, s_r_pub, e_i, index, stamp, psk_unused, cookie=None):
    c = HASH(CONSTRUCTION)
    h = HASH(HASH(c, IDENTIFIER), s_r_pub)
    e_pub = pub(e_i)
    (c,) = KDF(1, c, e_pub)
    h = HASH(h, e_pub)
    c, k = KDF(2, c, DH(e_i, s_r_pub))
    enc_static = AEAD(k, 0, pub(s_i), h)
    h = HASH(h, enc_static)
    c, k = KDF(2, c, DH(s_i, s_r_pub))
    enc_time = AEAD(k, 0, stamp, h)
    h = HASH(h, enc_time)
    msg = bytes([1, 0, 0, 0]) + struct.pack("<I", index) + e_pub + enc_static + enc_time
    msg += MAC(HASH(b"mac1----", s_r_pub), msg)
    msg += MAC(cookie, msg) if cookie else b"\0" * 16
    return msg, c, h


def response(s_r, s_i_pub, e_r, index, init_msg, c, h, psk):
    e_i_pub = init_msg[8:40]
    e_pub = pub(e_r)
    (c,) = KDF(1, c, e_pub)
    h = HASH(h, e_pub)
    (c,) = KDF(1, c, DH(e_r, e_i_pub))
    (c,) = KDF(1, c, DH(e_r, s_i_pub))
    c, tau, k = KDF(3, c, psk)
    h = HASH(h, tau)
    enc_nothing = AEAD(k, 0, b"", h)
    msg = bytes([2, 0, 0, 0]) + struct.pack("<I", index) + init_msg[4:8] + e_pub + enc_nothing
    msg += MAC(HASH(b"mac1----", s_i_pub), msg)
    msg += b"\0" * 16
    t_i_send, t_i_recv = KDF(2, c, b"")
    return msg, t_i_send, t_i_recv


def data(key, receiver, counter, packet):
    padded = packet + b"\0" * ((-len(packet)) % 16)
    return bytes([4, 0, 0, 0]) + struct.pack("<IQ", receiver, counter) + AEAD(key, counter, padded, b"")


def cookie_reply(responder_pub, secret, source, nonce, init_msg):
    cookie = MAC(secret, source)
    enc = XAEAD(HASH(b"cookie--", responder_pub), nonce, cookie, init_msg[116:132])
    return bytes([3, 0, 0, 0]) + init_msg[4:8] + nonce + enc, cookie


def main():
    v = json.load(sys.stdin)
    b = {k: bytes.fromhex(x) for k, x in v.items() if k not in ("packet_in", "packet_out")}
    s_i, s_r, psk = b["client_private"], b["server_private"], b["psk"]
    out = {}

    # Our tunnel initiates; the model answers.
    init, c, h = initiation(s_i, pub(s_r), b["client_ephemeral"], 0x11111111, b["stamp1"], psk)
    out["initiation"] = init.hex()
    resp, t_send, t_recv = response(s_r, pub(s_i), b["server_ephemeral"], 0x22222222, init, c, h, psk)
    out["response"] = resp.hex()
    out["keepalive"] = data(t_send, 0x22222222, 0, b"").hex()
    out["client_data"] = data(t_send, 0x22222222, 1, bytes.fromhex(v["packet_out"])).hex()
    out["server_data"] = data(t_recv, 0x11111111, 0, bytes.fromhex(v["packet_in"])).hex()

    # The model is under load and answers a second initiation with a cookie;
    # the retried initiation carries mac2 under that cookie.
    init2, _, _ = initiation(s_i, pub(s_r), b["client_ephemeral2"], 0x33333333, b["stamp2"], psk)
    reply, cookie = cookie_reply(pub(s_r), b["cookie_secret"], b["source"], b["nonce"], init2)
    out["initiation2"] = init2.hex()
    out["cookie_reply"] = reply.hex()
    init3, _, _ = initiation(s_i, pub(s_r), b["client_ephemeral3"], 0x44444444, b["stamp3"], psk, cookie)
    out["initiation3_with_mac2"] = init3.hex()

    # The model initiates; our tunnel (holding the server's key) responds.
    init4, c4, h4 = initiation(s_i, pub(s_r), b["client_ephemeral"], 0x55555555, b["stamp1"], psk)
    out["peer_initiation"] = init4.hex()
    resp4, t4_send, _ = response(s_r, pub(s_i), b["server_ephemeral"], 0x66666666, init4, c4, h4, psk)
    out["our_response"] = resp4.hex()
    out["peer_first_data"] = data(t4_send, 0x66666666, 0, bytes.fromhex(v["packet_in"])).hex()
    # Our tunnel under load answers an initiation with this cookie reply.
    reply5, _ = cookie_reply(pub(s_r), b["cookie_secret"], b["source"], b["nonce"], init4)
    out["our_cookie_reply"] = reply5.hex()
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
