#!/usr/bin/env python3
"""Seeds the HTTP fuzz corpora from the API tests' own requests.

Run the API suite with VC_CAPTURE_REQUESTS=<folder> (the test client then
writes every request it sends there, a file each), then
    fuzz/seed_corpus.py <folder>
which keeps one small request per method and route shape for http_wire,
router, json_body and multipart. New files are named by content, so running
it again adds nothing twice.
"""
import hashlib
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MAX_BYTES = 4096

def shape(method, path):
    # Ids, numbers and tokens vary between requests of one route.
    path = path.split('?', 1)[0]
    segs = ['{}' if re.search(r'\d', s) or len(s) > 20 else s for s in path.split('/')]
    return method + ' ' + '/'.join(segs)

def put(target, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)

def main(captured):
    seen = set()
    for name in sorted(os.listdir(captured)):
        raw = open(os.path.join(captured, name), 'rb').read()
        head, sep, body = raw.partition(b'\r\n\r\n')
        if not sep:
            continue
        lines = head.split(b'\r\n')
        try:
            method, target, _ = lines[0].decode().split(' ', 2)
        except ValueError:
            continue
        target = re.sub(r'^https?://[^/]+', '', target)
        key = shape(method, target)
        ctype = next((l.split(b':', 1)[1].strip() for l in lines[1:]
                      if l.lower().startswith(b'content-type:')), b'')
        multipart = ctype.startswith(b'multipart/')
        if key in seen or len(raw) > (8192 if multipart else MAX_BYTES):
            continue
        seen.add(key)
        # Two cuts at a third and two thirds of the way through.
        put('http_wire', bytes([2, 85, 170]) + raw)
        put('router', method.encode() + b'\n' + target.split('?', 1)[0].encode())
        put('json_body', (method + ' ' + target).encode() + b'\n' + body)
        if multipart:
            put('multipart', ctype + b'\n' + body)
    print(f'{len(seen)} request shapes seeded')

if __name__ == '__main__':
    main(sys.argv[1])
