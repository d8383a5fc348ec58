"""An RFC 3161 time-stamp authority on loopback, for tests: `openssl ts -reply`
behind a small HTTP handler.

    python3 tsa.py DIR     DIR holds tsa.pem and tsa.key (a certificate for
                           time stamping and its key); prints "listening on URL"

Each POST body is a time-stamp request; the answer is openssl's reply to it.
"""
import http.server
import os
import subprocess
import sys
import tempfile

CONFIG = """
[ tsa ]
default_tsa = tsa_config

[ tsa_config ]
dir = {dir}
serial = $dir/serial
crypto_device = builtin
signer_cert = $dir/tsa.pem
certs = $dir/tsa.pem
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory() as work:
            request, reply = os.path.join(work, "request.tsq"), os.path.join(work, "reply.tsr")
            with open(request, "wb") as f:
                f.write(query)
            done = subprocess.run(["openssl", "ts", "-reply", "-config", self.server.config, "-queryfile", request,
                                   "-out", reply], capture_output=True)
            if done.returncode != 0:
                self.send_error(400, done.stderr.decode(errors="replace").strip()[:200])
                return
            with open(reply, "rb") as f:
                body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    directory = os.path.abspath(sys.argv[1])
    config = os.path.join(directory, "tsa.cnf")
    with open(config, "w") as f:
        f.write(CONFIG.format(dir=directory))
    with open(os.path.join(directory, "serial"), "w") as f:
        f.write("01\n")
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    server.config = config
    print(f"listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()


main()
