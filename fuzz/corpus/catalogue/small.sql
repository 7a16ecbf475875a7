sql: a
  SELECT 1 -- x
Params:
:a integer
@b
b	TEXT more
SQL:b
SELECT @b;
