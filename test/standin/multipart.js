'use strict';
// Reads multipart/form-data bodies as the client builds them: parts separated
// by CRLF "--" boundary, each with its own headers, closed by "--" boundary "--".

function boundaryOf(contentType) {
  if (!/^multipart\/form-data\s*;/i.test(contentType || '')) return null;
  const m = /;\s*boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(contentType);
  return m ? m[1] || m[2] : null;
}

// Gives [{ name, filename, headers, content }], or throws on a body that does
// not follow the format (the closing delimiter included).
function parseMultipart(body, boundary) {
  const delimiter = Buffer.from(`\r\n--${boundary}`);
  // The first delimiter may come without its leading CRLF.
  const first = Buffer.from(`--${boundary}`);
  let pos = body.subarray(0, first.length).equals(first) ? -2 : body.indexOf(delimiter);
  if (pos === -1) throw new Error('no boundary in body');
  const parts = [];
  for (;;) {
    pos += delimiter.length;
    if (body.subarray(pos, pos + 2).toString() === '--') return parts;
    if (body.subarray(pos, pos + 2).toString() !== '\r\n') throw new Error('boundary not followed by CRLF');
    const headerEnd = body.indexOf('\r\n\r\n', pos + 2);
    if (headerEnd === -1) throw new Error('part headers not ended');
    const next = body.indexOf(delimiter, headerEnd + 4);
    if (next === -1) throw new Error('part not closed by a boundary');
    parts.push(readPart(body.subarray(pos + 2, headerEnd).toString('utf8'), body.subarray(headerEnd + 4, next)));
    pos = next;
  }
}

function readPart(headerText, content) {
  const headers = {};
  for (const line of headerText.split('\r\n')) {
    const colon = line.indexOf(':');
    if (colon <= 0) throw new Error(`bad part header line "${line}"`);
    headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  const disposition = headers['content-disposition'] || '';
  const name = /;\s*name="([^"]*)"/.exec(disposition);
  // File names are copied unescaped, so the file name runs to the last quote.
  const filename = /;\s*filename="(.*)"\s*$/.exec(disposition);
  return { name: name ? name[1] : null, filename: filename ? filename[1] : null, headers, content };
}

module.exports = { boundaryOf, parseMultipart };
