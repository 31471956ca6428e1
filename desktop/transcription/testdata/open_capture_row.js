// Opens one capture row with Node's own AES-256-GCM, independently of the store's code.
// Usage: node open_capture_row.js <key hex> <nonce hex> <ciphertext hex>; prints the payload.
'use strict';
const crypto = require('crypto');

const [keyHex, nonceHex, sealedHex] = process.argv.slice(2);
const key = Buffer.from(keyHex, 'hex');
const nonce = Buffer.from(nonceHex, 'hex');
const sealed = Buffer.from(sealedHex, 'hex');
const tag = sealed.subarray(sealed.length - 16);
const body = sealed.subarray(0, sealed.length - 16);

const decipher = crypto.createDecipheriv('aes-256-gcm', key, nonce);
decipher.setAuthTag(tag);
const plain = Buffer.concat([decipher.update(body), decipher.final()]);
process.stdout.write(plain.toString('utf8'));
