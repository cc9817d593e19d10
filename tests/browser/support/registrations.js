'use strict';

// The service's own view of a registration, through its API.

async function call(origin, method, id, body) {
  const res = await fetch(`${origin}/registrations/${id}`, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(10000),
  });
  const text = await res.text();
  return { status: res.status, body: res.status === 200 ? JSON.parse(text) : text };
}

// What the service holds for `id`: a PATCH that adds and removes nothing
// answers the stored location list (200) or 404. It stores `subscription`
// again, so pass the one the registration already has.
const registrationOf = (origin, id, subscription) => call(origin, 'PATCH', id, { subscription });

const deleteRegistration = (origin, id) => call(origin, 'DELETE', id);

module.exports = { registrationOf, deleteRegistration };
