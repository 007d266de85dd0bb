-- Duvaza Server database schema, schema version 0.10.
--
-- The setup assistant splits this file at every semicolon and sends each
-- piece as one statement, so semicolons appear only as statement ends and
-- every comment sits at the start of the statement it describes.
--
-- Conventions: ids are BIGINT UNSIGNED AUTO_INCREMENT (0 never names a row),
-- uuids are 16 raw bytes, times are signed seconds since the Unix epoch
-- (log.dateMilli: milliseconds). utf8mb4 everywhere so that four-byte
-- characters such as emoji are stored intact. The unicode_520 collation
-- keeps name comparisons free of letter case but tells different emoji
-- apart (the older unicode collation weighs them all the same, which would
-- make the unique name keys clash). Tokens and secrets compare byte-exact.
-- There are no foreign keys: grant ids are stored unchecked, and dependent
-- rows are always removed by the server before the rows they refer to.
--
-- Run-time settings that administrators change while the server runs.
CREATE TABLE config (
  name VARCHAR(255) NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

-- Log entries. personId is NULL for entries of the system itself.
-- Listings and the clean-up work on dateMilli ranges.
CREATE TABLE log (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  personId BIGINT UNSIGNED NULL DEFAULT NULL,
  source VARCHAR(32) NOT NULL,
  level TINYINT UNSIGNED NOT NULL,
  message TEXT NOT NULL,
  dateMilli BIGINT NOT NULL,
  PRIMARY KEY (id),
  KEY log_dateMilli (dateMilli)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

-- People. Never deleted. Clients receive the people changed within their
-- sync window, hence the index on changeDate.
CREATE TABLE person (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  uuid BINARY(16) NOT NULL,
  forename VARCHAR(255) NOT NULL,
  surname VARCHAR(255) NOT NULL,
  active TINYINT UNSIGNED NOT NULL,
  admin TINYINT UNSIGNED NOT NULL,
  changeDate BIGINT NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY person_uuid (uuid),
  KEY person_changeDate (changeDate)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

-- Client devices. token and tokenValid are NULL once the device has
-- registered, connectDate is NULL until its first login. The key over
-- (personId, name) keeps device names unique per person and also serves
-- look-ups by personId.
CREATE TABLE client (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  uuid BINARY(16) NOT NULL,
  personId BIGINT UNSIGNED NOT NULL,
  name VARCHAR(255) NOT NULL,
  token VARCHAR(16) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL DEFAULT NULL,
  tokenValid BIGINT NULL DEFAULT NULL,
  secret VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  connectDate BIGINT NULL DEFAULT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY client_uuid (uuid),
  UNIQUE KEY client_person_name (personId, name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

-- Groups of people. The name is unique.
CREATE TABLE `group` (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY group_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

-- Group membership, one row per person and group.
CREATE TABLE person_group (
  personId BIGINT UNSIGNED NOT NULL,
  groupId BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (personId, groupId),
  KEY person_group_groupId (groupId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

-- Rules: the shares that objects are assigned to. Names are unique.
CREATE TABLE rule (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  uuid BINARY(16) NOT NULL,
  name VARCHAR(255) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY rule_uuid (uuid),
  UNIQUE KEY rule_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

-- Rights that a rule grants to a group (0, 1, 3 or 7).
CREATE TABLE rule_group (
  ruleId BIGINT UNSIGNED NOT NULL,
  groupId BIGINT UNSIGNED NOT NULL,
  rights TINYINT UNSIGNED NOT NULL,
  PRIMARY KEY (ruleId, groupId),
  KEY rule_group_groupId (groupId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

-- Rights that a rule grants to a single person (0, 1, 3 or 7).
CREATE TABLE rule_person (
  ruleId BIGINT UNSIGNED NOT NULL,
  personId BIGINT UNSIGNED NOT NULL,
  rights TINYINT UNSIGNED NOT NULL,
  PRIMARY KEY (ruleId, personId),
  KEY rule_person_personId (personId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

-- Effective rights of every person under every rule, one row per pair.
-- Sync reads the rows of one person changed since a date, the change loop
-- looks at changeDate alone.
CREATE TABLE rule_effect (
  ruleId BIGINT UNSIGNED NOT NULL,
  personId BIGINT UNSIGNED NOT NULL,
  newAccess TINYINT UNSIGNED NOT NULL,
  rights INT NOT NULL,
  changeDate BIGINT NOT NULL,
  PRIMARY KEY (ruleId, personId),
  KEY rule_effect_person_changeDate (personId, changeDate),
  KEY rule_effect_changeDate (changeDate)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

-- Objects: files, web links and packs. status is created, active or
-- deleted, type is file, url or pack. packId is NULL outside a pack.
CREATE TABLE object (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  uuid BINARY(16) NOT NULL,
  status VARCHAR(16) NOT NULL,
  type VARCHAR(16) NOT NULL,
  packId BIGINT UNSIGNED NULL DEFAULT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY object_uuid (uuid),
  KEY object_packId (packId),
  KEY object_status (status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

-- Assignment of objects to rules, one row per pair.
CREATE TABLE object_rule (
  objectId BIGINT UNSIGNED NOT NULL,
  ruleId BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (objectId, ruleId),
  KEY object_rule_ruleId (ruleId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

-- The history of every object, ordered by id. The uuid is the event
-- identity, checked together with the object before a client event is
-- stored, so it is indexed but not declared unique. The
-- (objectId, type, event, id) index finds the latest event of a kind per
-- object, the date index serves the change loop and the sync windows.
-- version is set on file events alone, and the (objectId, version) key refuses
-- a second event with one version of an object whatever two uploads that
-- meet on different database servers did (NULLs do not collide).
CREATE TABLE object_event (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  uuid BINARY(16) NOT NULL,
  objectId BIGINT UNSIGNED NOT NULL,
  personId BIGINT UNSIGNED NOT NULL,
  clientId BIGINT UNSIGNED NULL DEFAULT NULL,
  ruleId BIGINT UNSIGNED NULL DEFAULT NULL,
  type VARCHAR(32) NOT NULL,
  event VARCHAR(32) NOT NULL,
  size BIGINT NULL DEFAULT NULL,
  version BIGINT NULL DEFAULT NULL,
  metaValue TEXT NULL DEFAULT NULL,
  date BIGINT NOT NULL,
  PRIMARY KEY (id),
  KEY object_event_object_kind (objectId, type, event, id),
  KEY object_event_uuid (uuid, objectId),
  KEY object_event_date (date),
  KEY object_event_ruleId (ruleId),
  KEY object_event_clientId (clientId),
  UNIQUE KEY object_event_version (objectId, version)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

-- Deletions of objects and rules that clients must learn about. A second
-- deletion of the same thing only moves the date (ON DUPLICATE KEY UPDATE
-- on the (uuid, entity) key).
CREATE TABLE deletion_event (
  personId BIGINT UNSIGNED NOT NULL,
  entity VARCHAR(16) NOT NULL,
  date BIGINT NOT NULL,
  uuid BINARY(16) NOT NULL,
  PRIMARY KEY (uuid, entity),
  KEY deletion_event_date (date)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

-- Server processes sharing the database, each with the time its change
-- loop last ran: another process's session counts only while its holder
-- is alive.
CREATE TABLE server_process (
  name VARCHAR(255) NOT NULL,
  aliveDate BIGINT NOT NULL,
  PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

-- Logged-in sessions, one row per connection that holds one, so that a
-- server process can accept a session that another process holds. keyHash
-- is the SHA-256 of the session key, process the name of the holding
-- process (from its configuration file, the same after a restart, which
-- removes the rows it left behind).
CREATE TABLE client_session (
  keyHash BINARY(32) NOT NULL,
  clientId BIGINT UNSIGNED NOT NULL,
  personId BIGINT UNSIGNED NOT NULL,
  process VARCHAR(255) NOT NULL,
  loginDate BIGINT NOT NULL,
  PRIMARY KEY (keyHash),
  KEY client_session_process (process, clientId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

-- Initial settings. appVersion is the schema version of this script.
INSERT INTO config (name, value) VALUES
  ('appVersion', '0.10'),
  ('serverTitle', 'Duvaza Server'),
  ('cleanLogDays', '90'),
  ('cleanObjectsDeletedDays', '30'),
  ('cleanObjectsVersionCount', '3'),
  ('logLevelApp', '2'),
  ('logLevelAuth', '2'),
  ('logLevelDb', '2'),
  ('logLevelSync', '2'),
  ('logLevelWww', '2'),
  ('syncCheckIntervalSeconds', '5'),
  ('wwwUploadLimitMb', '1024');
