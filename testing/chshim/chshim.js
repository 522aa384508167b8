// A stand-in for ClickHouse's HTTP interface over an embedded current engine, so the events
// store's tests also run against a recent server: POST a statement (with ?database=), get
// its output or the exception text with status 500; GET /ping.
//   node chshim.js PORT DATA_DIR
'use strict';
const http = require('http');
const path = require('path');

const modules = process.env.TC_NPM_DIR || path.join(__dirname, '..', '..', '.npm-deps', 'node_modules');
const { Session } = require(path.join(modules, 'chdb'));

const port = Number(process.argv[2]);
const session = new Session(process.argv[3]);

function exceptionText(e) {
  const msg = String((e && e.message) || e);
  // The engine's own exception text, without what the binding puts before it.
  const at = msg.search(/Code: \d+/);
  if (at >= 0) return msg.slice(at).trimEnd() + '\n';
  const code = (e && e.clickhouseCode) || 1000;
  return `Code: ${code}. DB::Exception: ${msg}\n`;
}

function identifier(s) {
  return /^[A-Za-z_][A-Za-z0-9_]*$/.test(s);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://localhost');
  if (req.method === 'GET' && url.pathname === '/ping') {
    res.end('Ok.\n');
    return;
  }
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('error', () => {});
  req.on('end', () => {
    let sql = Buffer.concat(chunks).toString('utf8');
    if (!sql) sql = url.searchParams.get('query') || '';
    const db = url.searchParams.get('database') || 'default';
    try {
      if (!identifier(db)) throw new Error(`bad database name ${db}`);
      session.query(`USE ${db}`, 'TabSeparated');
      const out = session.query(sql, 'TabSeparated');
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=UTF-8' });
      res.end(out === undefined || out === null ? '' : String(out));
    } catch (e) {
      res.writeHead(500, { 'Content-Type': 'text/plain; charset=UTF-8' });
      res.end(exceptionText(e));
    }
  });
});
server.listen(port, '127.0.0.1');
process.on('SIGTERM', () => {
  server.close();
  session.close();
  process.exit(0);
});
