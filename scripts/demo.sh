#!/usr/bin/env bash
# The main job, end to end: set-up and builds, a small sample database, a query exported as a DBF
# table with its FPT memo file into a destination folder, and the table shown.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh
scripts/build.sh
qbx="$top/dist/linux/qbx"
demo="$top/build/demo"
rm -rf "$demo"
mkdir -p "$demo/data" "$demo/out"

step() { printf '\n== %s\n' "$*"; }

step "open the data directory"
"$qbx" open "$demo/data"

step "create and fill two tables"
"$qbx" exec "$demo/data" \
  "CREATE TABLE customers (id AUTOINC, name CHAR(30), city CHAR(20), since DATE, active LOGICAL, notes MEMO)" \
  "CREATE TABLE orders (order_no INTEGER, customer INTEGER, amount MONEY, placed TIMESTAMP)" \
  "INSERT INTO customers (name, city, since, active, notes) VALUES
     ('Ada Baker', 'Leeds', '2019-04-01', TRUE, 'Prefers delivery before noon.'),
     ('Ben Carter', 'York', '2021-11-15', FALSE, NULL),
     ('Cleo Dunn', 'Leeds', '2023-06-30', TRUE, 'Long-standing customer; invoices go to the head office in Leeds.')" \
  "INSERT INTO orders VALUES (1001, 1, 250.00, '2024-01-05 09:30:00'), (1002, 1, 99.95, '2024-02-11 14:00:00'),
     (1003, 3, 1200.50, '2024-03-02 11:15:00')"

step "a statement that fails, with its error text"
"$qbx" exec "$demo/data" "INSERT INTO customers (name) VALUES ('a name that is far longer than thirty characters')" || true

step "copy the structure of a table"
"$qbx" copy "$demo/data" customers "$demo/out" CUST_EMPTY.qdt
ls -l "$demo/out"

step "export a query's result as a DBF table"
"$qbx" select "$demo/data" "$demo/out" RESULT.DBF \
  "SELECT c.id, c.name, c.city, c.since, c.active, c.notes, COUNT(o.order_no) AS orders,
          SUM(o.amount) AS total
     FROM customers c LEFT JOIN orders o ON o.customer = c.id
    GROUP BY c.id, c.name, c.city, c.since, c.active, c.notes ORDER BY c.id"
ls -l "$demo/out"

step "the DBF that SelectDB wrote"
"$qbx" show "$demo/out/RESULT.DBF"
