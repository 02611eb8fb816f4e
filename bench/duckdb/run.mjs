// Runs SQL statements in DuckDB with a given number of threads, for the benchmarks.
//   node run.mjs DATABASE THREADS SQL
import { DuckDBInstance } from '@duckdb/node-api';

const [database, threads, sql] = process.argv.slice(2);
if (!sql) {
  console.error('usage: node run.mjs DATABASE THREADS SQL');
  process.exit(2);
}
const instance = await DuckDBInstance.create(database, { threads });
const connection = await instance.connect();
await connection.run(sql);
connection.closeSync();
