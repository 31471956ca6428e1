// An independent AES-256-GCM peer for the spool tests, using Node's crypto.
//   node aes_gcm_peer.js open <key hex> <record file> <plaintext out>
//   node aes_gcm_peer.js seal <key hex> <plaintext file> <record out>
// A record is: u32 little-endian L = 12 + C, a 12-byte nonce, C bytes of ciphertext and 16-byte tag.
'use strict';
const crypto = require('crypto');
const fs = require('fs');

const [mode, keyHex, input, output] = process.argv.slice(2);
const key = Buffer.from(keyHex, 'hex');

if (mode === 'open') {
  const record = fs.readFileSync(input);
  const length = record.readUInt32LE(0);
  const nonce = record.subarray(4, 16);
  const sealed = record.subarray(16, 4 + length);
  const tag = sealed.subarray(sealed.length - 16);
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, nonce);
  decipher.setAuthTag(tag);
  const plain = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
  fs.writeFileSync(output, plain);
} else if (mode === 'seal') {
  const plain = fs.readFileSync(input);
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  const body = Buffer.concat([cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
  const length = Buffer.alloc(4);
  length.writeUInt32LE(12 + body.length, 0);
  fs.writeFileSync(output, Buffer.concat([length, nonce, body]));
} else {
  process.exit(2);
}
