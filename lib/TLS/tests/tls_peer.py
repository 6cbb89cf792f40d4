"""Python's own TLS stack as a peer of the interop tests, held to TLS 1.2.

server CERT KEY CONNECTIONS: a default server context (ssl.PROTOCOL_TLS_SERVER)
    on a free loopback port; prints "PORT n", then for each connection prints
    "CONNECTION cipher version" and echoes every line until the client closes.
client PORT CAFILE LINE: a default client context (ssl.create_default_context,
    checking the name localhost against CAFILE), two connections, the second
    offering the first one's session; prints "CIPHER", "ECHO", "REUSED" lines.
"""
import socket
import ssl
import sys


def server(cert, key, connections):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    with socket.create_server(("127.0.0.1", 0)) as listener:
        print("PORT", listener.getsockname()[1], flush=True)
        for _ in range(connections):
            raw, _ = listener.accept()
            try:
                with ctx.wrap_socket(raw, server_side=True) as tls:
                    print("CONNECTION", tls.cipher()[0], tls.version(), flush=True)
                    reader = tls.makefile("rb")
                    for line in reader:
                        tls.sendall(line)
            except (ssl.SSLError, OSError) as e:
                print("FAILED", e, flush=True)


def client(port, cafile, line):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    session = None
    for _ in range(2):
        with socket.create_connection(("127.0.0.1", port)) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as tls:
                print("CIPHER", tls.cipher()[0], tls.version(), flush=True)
                tls.sendall((line + "\n").encode())
                print("ECHO", tls.makefile("rb").readline().decode().strip(), flush=True)
                print("REUSED", tls.session_reused, flush=True)
                session = tls.session
                tls.unwrap()


if __name__ == "__main__":
    if sys.argv[1] == "server":
        server(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        client(int(sys.argv[2]), sys.argv[3], sys.argv[4])
