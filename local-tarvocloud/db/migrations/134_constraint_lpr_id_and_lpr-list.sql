-- +migrate Up
-- Numbers of one list that differ only in case: the oldest stays, the others are
-- marked deleted. Upper-cased texts are compared for equality, so "_" and "%" in a
-- plate are plain characters.
UPDATE lpr_number n SET history_time = now()
WHERE n.history_time IS NULL
  AND EXISTS (
    SELECT 1 FROM lpr_number o
    WHERE o.lpr_list_id = n.lpr_list_id AND o.history_time IS NULL
      AND upper(o.number) = upper(n.number) AND o.id < n.id);

UPDATE lpr_number SET number = upper(number);

ALTER TABLE lpr_number ADD CONSTRAINT lpr_number__number_is_up CHECK (number = upper(number));

-- +migrate Down
ALTER TABLE lpr_number DROP CONSTRAINT lpr_number__number_is_up;
