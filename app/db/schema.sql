-- Schema of every workspace database (the main database has the same set).
-- Runs on every start against files of any age, so every statement must be
-- safe to repeat. All CREATE TABLE statements come first and all CREATE INDEX
-- statements after them; indexes on columns that older files gain only
-- through a migration are created by that migration, not here.

-- ===== tables: storage =====
CREATE TABLE IF NOT EXISTS system_settings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key TEXT NOT NULL UNIQUE,
  value TEXT,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

-- ===== tables: identity =====
CREATE TABLE IF NOT EXISTS system_modules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  module_code TEXT NOT NULL UNIQUE,
  module_name TEXT NOT NULL,
  module_group TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);

-- ===== tables: projects and reference =====

-- ===== tables: business records and ledgers =====

-- ===== tables: planning and simulation =====

-- ===== tables: support and cloud =====

-- ===== indexes: identity =====

-- ===== indexes: projects and reference =====

-- ===== indexes: business records and ledgers =====

-- ===== indexes: planning, simulation, support and cloud =====
