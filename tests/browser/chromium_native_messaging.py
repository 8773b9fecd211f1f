#!/usr/bin/env python3
"""Chromium end to end: two tiny extensions talk to the real host.

  chromium_native_messaging.py QUILLNEST MODEL_DIR

With its own home it allows extension A (its id computed from its test-only public key),
installs the model, and starts headless Chromium with A and B loaded. A sends ListModels, a
Translate and a malformed message and posts the replies here; B, not allowed, must be refused.
A's replies must equal those of the same messages sent through a pipe. Exits 77 without
Chromium (skipped, never passed).
"""
import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

# Test-only public keys (no private key exists anywhere): they fix the extensions' ids.
KEY_A = ("MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAtwqtwbCRQdyBGBstxMZHdKb6bSqpPcsPIfXpawofeh7GCc9FL+jmz15VuYWpkH"
         "EGHaFkxDdhZoNj955Gk9Xrs9/RgBfiRJ+4pzRQjuKJryWuOp3PGF6uNruMq8EkDLfaRdOB8k9uiqZ2kJYaw3T5MbHmCJM8JFv9KLjoMV+3wN"
         "eyGbn7QZ7eiTNvEiVVqIPuYqg6jON7wRxozvzZWTzuPGc1PxYJKL79+Vj/PuXxXYkEC4XnDf0hCnGhTjXd5w1ccgvq7fgqcFkathGyk4ns8d"
         "L8Rfuy8omuIcXzefyRs3yql8zPHZPMZGyf6Fsk1GHPhI1//scDCUDyrFwGLix7mwIDAQAB")
KEY_B = ("MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAxcsSu0ZCh97fzfVLmAhVa/AzsepTKrCjrBXjED7QCEQ/wVaKu7ctA6BxEr8uYe"
         "6REuunA0UO/bTrDU9VoH9IkvMb9WGajM1c4wt+2Af9MJn3PFs3wZPbqGdkyaltJvWp+OV8WHKauAG5kT3/G2wwVV08VyL/6ctawITCuRasJJ"
         "m7L/hkHWDImqJj4JOSGRy6dGIHhj2adLTkAD6ZFiX2TcxM6vTtiyPriP//zMEZea30/CupC8phCiH+Hxmp0e8y5HjghaMvHRCF/ReyiWasr/"
         "4tn/7Z3YJA3V9caUARkuqG337VJ7rELuI5N8KYRv5jSC2YaRYrlFAc1ft9MV5YnwIDAQAB")
FORBIDDEN = "Access to the specified native messaging host is forbidden."
MESSAGES = [
    {"id": 1, "command": "ListModels", "data": {}},
    {"id": 2, "command": "Translate", "data": {"src": "en", "trg": "de", "text": "Open the file."}},
    {"id": 3, "command": "translate", "data": {}},
]
WAIT_SECONDS = 90


def extension_id(key):
    digest = hashlib.sha256(base64.b64decode(key)).hexdigest()[:32]
    return digest.translate(str.maketrans("0123456789abcdef", "abcdefghijklmnop"))


def write_extension(folder, name, key, port):
    os.makedirs(folder)
    manifest = {"manifest_version": 3, "name": name, "version": "1.0", "key": key,
                "permissions": ["nativeMessaging"], "host_permissions": ["http://127.0.0.1/*"],
                "background": {"service_worker": "background.js"}}
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    script = """
const report = (what, value) => fetch('http://127.0.0.1:%d/%s/' + what, {method: 'POST', body: JSON.stringify(value)});
const replies = [];
const port = chrome.runtime.connectNative('quillnest');
port.onMessage.addListener(message => {
  replies.push(message);
  if (replies.length === %d) report('replies', replies);
});
port.onDisconnect.addListener(() => report('disconnect', {
  error: chrome.runtime.lastError ? chrome.runtime.lastError.message : null, replies: replies}));
for (const message of %s) port.postMessage(message);
""" % (port, name, len(MESSAGES), json.dumps(MESSAGES))
    with open(os.path.join(folder, "background.js"), "w") as f:
        f.write(script)


def pipe_replies(quillnest, env, cwd):
    data = b"".join(struct.pack("<I", len(b)) + b for b in (json.dumps(m).encode() for m in MESSAGES))
    out = subprocess.run([quillnest, "--plugin"], input=data, capture_output=True, env=env, cwd=cwd,
                         timeout=WAIT_SECONDS, check=True).stdout
    replies, at = [], 0
    while at < len(out):
        (length,) = struct.unpack("<I", out[at:at + 4])
        replies.append(json.loads(out[at + 4:at + 4 + length]))
        at += 4 + length
    return replies


def by_id(replies):
    return {reply.get("id"): reply for reply in replies}


def main(quillnest, model_dir):
    chromium = shutil.which("chromium")
    if chromium is None:
        print("chromium is not installed: skipped")
        return 77
    root = tempfile.mkdtemp(prefix="quillnest-browser-")
    try:
        env = dict(os.environ)
        for name, folder in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data")):
            env[name] = os.path.join(root, folder)
            os.makedirs(env[name])
        sanitizer_logs = os.path.join(root, "sanitizer")
        os.makedirs(sanitizer_logs)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":log_path=" + os.path.join(sanitizer_logs, "asan")
        env["UBSAN_OPTIONS"] = env.get("UBSAN_OPTIONS", "") + ":log_path=" + os.path.join(sanitizer_logs, "ubsan")
        work = os.path.join(root, "work")
        os.makedirs(work)
        shutil.copytree(model_dir, os.path.join(env["XDG_DATA_HOME"], "Quillnest", "micro"))
        id_a, id_b = extension_id(KEY_A), extension_id(KEY_B)
        subprocess.run([quillnest, "--allow-client", id_a], env=env, cwd=work, check=True, timeout=WAIT_SECONDS)

        received, done = {}, threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                received[self.path] = json.loads(body)
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                if "/A/replies" in received and "/B/disconnect" in received:
                    done.set()

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        port = server.server_address[1]
        write_extension(os.path.join(root, "A"), "A", KEY_A, port)
        write_extension(os.path.join(root, "B"), "B", KEY_B, port)

        args = [chromium, "--headless=new", "--user-data-dir=" + os.path.join(env["XDG_CONFIG_HOME"], "chromium"),
                "--load-extension=%s,%s" % (os.path.join(root, "A"), os.path.join(root, "B")),
                "--disable-features=DisableLoadExtensionCommandLineSwitch", "--no-first-run", "--disable-gpu",
                "about:blank"]
        if os.getuid() == 0:
            args.insert(1, "--no-sandbox")
        browser = subprocess.Popen(args, env=env, cwd=work, stdout=subprocess.DEVNULL,
                                   stderr=open(os.path.join(root, "chromium.log"), "w"))
        try:
            finished = done.wait(WAIT_SECONDS)
        finally:
            browser.send_signal(signal.SIGTERM)
            try:
                browser.wait(20)
            except subprocess.TimeoutExpired:
                browser.kill()
                browser.wait()
            server.shutdown()
        if not finished:
            print("no answer from the extensions within %ds; got %s" % (WAIT_SECONDS, sorted(received)))
            with open(os.path.join(root, "chromium.log")) as f:
                print(f.read()[-3000:])
            return 1
        failures = []
        refused = received["/B/disconnect"]
        if refused.get("error") != FORBIDDEN or refused.get("replies"):
            failures.append("B was not refused: %s" % refused)
        expected = by_id(pipe_replies(quillnest, env, work))
        if by_id(received["/A/replies"]) != expected:
            failures.append("A got %s, the pipe %s" % (received["/A/replies"], expected))
        if not expected[2].get("success"):
            failures.append("the translation failed: %s" % expected[2])
        logs = os.listdir(sanitizer_logs)
        if logs:
            failures.append("sanitizer reports: %s" % logs)
        for failure in failures:
            print(failure)
        return 1 if failures else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
