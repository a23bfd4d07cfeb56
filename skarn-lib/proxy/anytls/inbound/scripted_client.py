#!/usr/bin/env python3
"""A hand-written AnyTLS client for the inbound's tests.

Usage: scripted_client.py MODE SERVER_PORT PASSWORD SITE_PORT

Speaks TLS to 127.0.0.1:SERVER_PORT (certificate not checked) and plays one
scripted opening, then prints what came back:
  ordered   settings, SYN 1, SYN 1 again, PSH 1 naming 127.0.0.1:SITE_PORT,
            then an HTTP GET; prints the body of the answer
  psh-first PSH 1 before any SYN; prints "closed" when the server hangs up
            without sending anything
  wrong     the whole opening with PASSWORD; as psh-first
  silent    nothing at all after the handshake; as psh-first
A server that keeps the connection open for 10 s prints "still open".
  probe     no AnyTLS at all: a plain HTTP GET (what the fallback serves);
            prints the body
"""
import hashlib
import socket
import ssl
import struct
import sys

SETTINGS = b"v=2\nclient=skarn-rs/0.10.8\npadding-md5=47edb1f4ed8a99480bf416d178311f10"


def frame(command, stream, data=b""):
    return struct.pack(">BIH", command, stream, len(data)) + data


def ipv4(port):
    return bytes([1, 127, 0, 0, 1]) + struct.pack(">H", port)


def connect(port):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    return context.wrap_socket(raw, server_hostname="localhost")


def read_all(tls):
    """Everything until the server closes; None when it never does."""
    out = b""
    try:
        while True:
            chunk = tls.recv(65536)
            if not chunk:
                break
            out += chunk
    except socket.timeout:
        return None
    except (ssl.SSLError, ConnectionResetError):
        pass
    return out


def read_stream(tls):
    """The stream-1 PSH data of the server's frames, up to its FIN."""
    data, out = b"", b""
    while True:
        while len(data) >= 7:
            command, stream, length = struct.unpack(">BIH", data[:7])
            if len(data) < 7 + length:
                break
            body, data = data[7:7 + length], data[7 + length:]
            if stream != 1:
                continue
            if command == 3:
                return out
            if command == 2:
                out += body
        chunk = tls.recv(65536)
        if not chunk:
            return out
        data += chunk


def body(http):
    return http.split(b"\r\n\r\n", 1)[-1].decode(errors="replace")


def main():
    mode, server, password, site = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    tls = connect(server)
    preamble = hashlib.sha256(password.encode()).digest() + b"\x00\x00"
    get = b"GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"
    if mode == "ordered":
        tls.sendall(preamble + frame(4, 0, SETTINGS) + frame(1, 1) + frame(1, 1))
        tls.sendall(frame(2, 1, ipv4(site)) + frame(2, 1, get))
        print(body(read_stream(tls)), end="")
        return
    if mode == "psh-first":
        tls.sendall(preamble + frame(2, 1, ipv4(site)) + frame(1, 1) + frame(2, 1, get))
    elif mode == "wrong":
        tls.sendall(preamble + frame(4, 0, SETTINGS) + frame(1, 1) + frame(2, 1, ipv4(site)) + frame(2, 1, get))
    elif mode == "probe":
        tls.sendall(get)
        print(body(read_all(tls) or b""), end="")
        return
    reply = read_all(tls)
    if reply is None:
        print("still open")
    else:
        print("closed" if not reply else "answered %d bytes" % len(reply))


if __name__ == "__main__":
    main()
