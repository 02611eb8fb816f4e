// Reads DBF tables with the dbffile package and prints one JSON object for check_readers.py: for
// each table its fields, its last-update date and its records (dates as YYYY-MM-DD), or the error
// the package refused it with. dbffile is found through NODE_PATH.
// Usage: node read_dbffile.js ENCODING:PATH...
'use strict';

const { DBFFile } = require('dbffile');

async function readTable(path, encoding) {
  const dbf = await DBFFile.open(path, { encoding });
  const day = (date) => date.toISOString().slice(0, 10);
  const records = await dbf.readRecords(dbf.recordCount);
  return {
    fields: dbf.fields.map((f) => [f.name, f.type, f.size, f.decimalPlaces || 0]),
    date: day(dbf.dateOfLastUpdate),
    records: records.map((record) => dbf.fields.map((f) => {
      const value = record[f.name];
      return value instanceof Date ? day(value) : value;
    })),
  };
}

async function main(args) {
  const found = {};
  for (const arg of args) {
    const colon = arg.indexOf(':');
    const path = arg.slice(colon + 1);
    try {
      found[path] = await readTable(path, arg.slice(0, colon));
    } catch (e) {
      found[path] = { error: String(e.message || e) };
    }
  }
  process.stdout.write(JSON.stringify(found));
}

main(process.argv.slice(2)).catch((e) => {
  process.stderr.write(`read_dbffile: ${e.stack || e}\n`);
  process.exit(1);
});
