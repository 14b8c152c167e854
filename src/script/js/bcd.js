// Packed binary-coded decimal, most significant byte first: 1234 <-> 12 34.
// Built with its own copy of an older buffer release, so the buffers it makes
// are not instances of the global Buffer class.
'use strict';

var Buffer = require('buffer').Buffer;

function encode(num, length) {
  num = num >>> 0;
  var pairs = [];
  while (num > 0) {
    var pair = num % 100;
    pairs.push((Math.floor(pair / 10) << 4) | (pair % 10));
    num = Math.floor(num / 100);
  }
  var target;
  if (Buffer.isBuffer(length)) {
    target = length;
    length = target.length;
  } else {
    if (length === undefined) {
      length = pairs.length;
    }
    target = Buffer.alloc(length);
  }
  for (var k = 0; k < length; k++) {
    target[length - 1 - k] = k < pairs.length ? pairs[k] : 0;
  }
  return target;
}

function nibble(n) {
  if (n > 9) {
    throw new Error('wrong buffer');
  }
  return n;
}

function decode(buffer) {
  var num = 0;
  for (var i = 0; i < buffer.length; i++) {
    var b = buffer[i];
    num = num * 10 + nibble((b >> 4) & 0x0f);
    num = num * 10 + nibble(b & 0x0f);
  }
  return num;
}

module.exports = { encode: encode, decode: decode };
