#pragma once

#include "core/error.h"
#include "storage/postgres/pq_connection.h"

namespace sunup::storage {

// The tables in PostgreSQL, beside subscriptions and summaries (database.h):
//
// runs: one city's run for one local date, claimed by one replica at a time.
//   location, day TEXT, kind TEXT ('daily' | 'startup')   the key
//   holder        TEXT         the replica that holds or held it
//   lease_until   TIMESTAMPTZ  the database's now() plus the lease; the
//                              claim is free to take once it is past
//   claims        INTEGER      1, and one more at each takeover
//   stored        BOOLEAN      the run's summary is stored
//   finished      BOOLEAN, finished_at TIMESTAMPTZ
//
// deliveries: one payload to every registration of a location.
//   id            BIGSERIAL
//   location      TEXT
//   day           TEXT         the daily run's date, unique per location;
//                              NULL for an operator's push-now
//   payload       TEXT         the push message's JSON
//   recipients    BIGINT, shards INTEGER   as counted when it was made
//   finished      BOOLEAN, made_at, finished_at TIMESTAMPTZ
//
// delivery_shards: a range of registration ids of one delivery.
//   delivery_id, shard INTEGER   the key; shard counts from 0 in id order
//   first_after   TEXT         the range starts after this id ('' from the start)
//   last_id       TEXT         and ends at this one, inclusive
//   progress      TEXT         every id up to this one has been sent (NULL: none)
//   holder        TEXT, lease_until TIMESTAMPTZ   NULL when no one holds it
//   taken_over    INTEGER      how often a holder's lease ran out on it
//   finished      BOOLEAN
//
// Ids compare byte by byte (COLLATE "C") wherever ranges are cut or read,
// whatever the database's own collation, so that every replica cuts and
// reads the same ranges; subscriptions has an index in that order.

// Makes the tables, or brings those of an older schema version up to date
// step by step. Safe when several processes open one database at once.
Result<void> bringSchemaUpToDate(PQConnection& conn);

}  // namespace sunup::storage
