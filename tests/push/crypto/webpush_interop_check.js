// Reads messages made by the C++ sender and checks them with independent
// code: http_ece decrypts each body with the receiver's private key and auth
// secret (a message's own "auth" when it has one), Node's crypto verifies each VAPID token against its "k" key,
// and web-push checks the token's subject where a message names the form it should have.
// Usage: node webpush_interop_check.js <input.json>; writes JSON to stdout.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const ece = require('http_ece');
const webpushVapid = require('web-push/src/vapid-helper');

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const b64 = (s) => Buffer.from(s, 'base64url');

const receiver = crypto.createECDH('prime256v1');
receiver.setPrivateKey(b64(input.receiver.privateKey));

const results = input.messages.map((m) => {
  const out = {};
  try {
    out.plaintext = ece.decrypt(b64(m.body), {
      version: 'aes128gcm',
      privateKey: receiver,
      authSecret: m.auth || input.receiver.auth,
    }).toString('base64url');
  } catch (e) {
    out.decryptError = String(e);
  }

  const match = /^vapid t=([^,]+), k=(.+)$/.exec(m.authorization);
  if (!match) {
    out.tokenError = 'malformed Authorization value';
    return out;
  }
  const [header, claims, signature] = match[1].split('.');
  const point = b64(match[2]);
  const key = crypto.createPublicKey({
    format: 'jwk',
    key: {
      kty: 'EC',
      crv: 'P-256',
      x: point.subarray(1, 33).toString('base64url'),
      y: point.subarray(33, 65).toString('base64url'),
    },
  });
  out.signatureValid = crypto.verify('sha256', Buffer.from(header + '.' + claims), {
    key,
    dsaEncoding: 'ieee-p1363',
  }, b64(signature));
  out.header = b64(header).toString('utf8');
  out.claims = b64(claims).toString('utf8');
  // The subject as web-push, a sender push services accept, judges it, and
  // as a URL parser reads it beside the form push services document.
  if (m.documentedSubject) {
    const sub = JSON.parse(out.claims).sub;
    try {
      webpushVapid.validateSubject(sub);
      out.subjectHref = new URL(sub).href;
    } catch (e) {
      out.subjectError = String(e);
    }
    out.documentedHref = new URL(m.documentedSubject).href;
  }
  return out;
});

process.stdout.write(JSON.stringify({ results }));
