'use strict';

// Reads the Prometheus text format with the official Python client's parser
// (Debian python3-prometheus-client), not with the service's own code.

const { execFile } = require('node:child_process');

const READER = `
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = []
for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        out.append({"family": family.name, "type": family.type, "name": s.name, "labels": s.labels, "value": s.value})
json.dump(out, sys.stdout)
`;

// Text → [{family, type, name, labels, value}]; rejects what the parser refuses.
function parseMetrics(text) {
  return new Promise((resolve, reject) => {
    const child = execFile('/usr/bin/python3', ['-c', READER], { timeout: 30000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`the metrics text does not parse: ${stderr || error.message}\n${text}`));
      else resolve(JSON.parse(stdout));
    });
    child.stdin.end(text);
  });
}

// The value of sample `name` whose labels are exactly `labels`; undefined when absent.
function sampleValue(samples, name, labels = {}) {
  const want = JSON.stringify(Object.entries(labels).sort());
  const found = samples.find((s) => s.name === name && JSON.stringify(Object.entries(s.labels).sort()) === want);
  return found ? found.value : undefined;
}

module.exports = { parseMetrics, sampleValue };
