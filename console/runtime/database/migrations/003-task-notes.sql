CREATE EXTENSION IF NOT EXISTS vector;
CREATE TABLE task_notes (
  id bigserial PRIMARY KEY,
  task_id bigint NOT NULL REFERENCES tasks (id) ON DELETE CASCADE,
  body text NOT NULL,
  embedding vector
);
