CREATE TABLE orders (
  id INTEGER PRIMARY KEY,
  total NUMERIC NOT NULL
);

CREATE VIEW open_orders AS SELECT id FROM orders;

CREATE FUNCTION order_total(order_id INTEGER) RETURNS NUMERIC AS $$
  SELECT total FROM orders WHERE id = order_id;
$$ LANGUAGE sql;

CREATE TYPE mood AS ENUM ('sad', 'happy');

CREATE TRIGGER audit_orders AFTER INSERT ON orders FOR EACH ROW EXECUTE FUNCTION audit();
