// Checks the driver contract's published JSON Schemas with ajv (draft 2020-12): every document
// of the catalogue compiles as a valid draft 2020-12 schema in strict mode and gives the
// expected verdict on a table of accepted and refused values; and qor-contract's own answers.
//   node check.mjs PATH/TO/qor-contract
import { execFileSync, spawnSync } from "node:child_process";
import { cases } from "./cases.mjs";

let Ajv2020;
try {
  ({ default: Ajv2020 } = await import("ajv/dist/2020.js"));
} catch {
  console.error("schema_check: ajv is not installed here; run scripts/setup " +
    "(it runs npm ci in driver/contract/schema_check)");
  process.exit(1);
}

const tool = process.argv[2];
if (!tool) {
  console.error("usage: node check.mjs PATH/TO/qor-contract");
  process.exit(2);
}

// strictSchema refuses unknown keywords and misspellings; the type, tuple and "required" checks
// are left to the schemas' own rules ("format" values such as "int32" are only annotations).
const ajv = new Ajv2020({
  strict: true, strictTypes: false, strictTuples: false, strictRequired: false,
  validateFormats: false, allErrors: true,
});

// The catalogue, once: every tool's input, output and error documents.
const manifest = JSON.parse(execFileSync(tool, ["manifest"], {
  encoding: "utf8", maxBuffer: 64 * 1024 * 1024,
}));
const documents = new Map();
for (const contract of manifest.tools) {
  documents.set(`input-schema ${contract.name}`, contract.input_schema);
  documents.set(`output-schema ${contract.name}`, contract.output_schema);
  if (contract.error_schema) documents.set(`error-schema ${contract.name}`, contract.error_schema);
}

// Keywords an output or error document never carries: it names no meta-schema, writes every
// subschema in place, and keeps neither titles, descriptions nor the numeric formats.
function forbiddenKeywords(schema, found = []) {
  if (Array.isArray(schema)) {
    for (const item of schema) forbiddenKeywords(item, found);
  } else if (schema !== null && typeof schema === "object") {
    for (const [key, value] of Object.entries(schema)) {
      if (["$schema", "$ref", "$defs", "title", "description"].includes(key)) found.push(key);
      if (key === "format" && ["uint32", "uint64", "double"].includes(value)) found.push(value);
      if (key === "properties" || key === "patternProperties") {
        for (const property of Object.values(value)) forbiddenKeywords(property, found);
      } else if (!["const", "enum", "default"].includes(key)) {
        forbiddenKeywords(value, found);
      }
    }
  }
  return found;
}

let checked = 0;
const failures = [];
const compiled = new Map();
for (const [key, document] of documents) {
  const [kind, name] = key.split(" ");
  if (kind !== "input-schema") {
    const found = forbiddenKeywords(document);
    // The window list's output keeps one description, the stacking order's.
    if (key === "output-schema list_windows") {
      const kept = found.indexOf("description");
      if (kept >= 0) found.splice(kept, 1);
      else failures.push(`${key}: the stacking order's description is missing`);
    }
    if (found.length > 0) failures.push(`${key}: carries ${found.join(", ")}`);
  }
  try {
    compiled.set(key, ajv.compile(document));
  } catch (error) {
    failures.push(`${key}: not a valid draft 2020-12 schema: ${error.message}`);
  }
}
for (const [kind, tools] of Object.entries(cases)) {
  for (const [name, table] of Object.entries(tools)) {
    const key = `${kind} ${name}`;
    const validate = compiled.get(key);
    if (!validate) {
      if (!documents.has(key)) failures.push(`${key}: no such document in the catalogue`);
      continue;
    }
    for (const [value, expected] of table) {
      checked += 1;
      const verdict = validate(value);
      if (verdict !== expected) {
        failures.push(`${key}: ${JSON.stringify(value)} should be ` +
          `${expected ? "accepted" : "refused"}` +
          (verdict ? "" : `: ${ajv.errorsText(validate.errors)}`));
      }
    }
  }
}

// The command line as scripts use it: what it prints and its exit status (0 valid or not
// validated, 1 refused, 2 unknown tool or bad arguments).
const commands = [
  [["validate", "click", '{"effect":"confirmed","route":"dom"}'], 1,
   "confirmed effect requires evidence\n"],
  [["validate", "end_session", '{"session":"a","active":true}'], 1, "active must be false\n"],
  [["validate", "end_session", '{"session":"a","active":false}'], 0, "valid\n"],
  [["validate", "set_value", "{}"], 1, "missing field `effect`\n"],
  [["validate", "zoom", "null"], 0, "not validated\n"],
  [["validate", "click", "{"], 2, ""],
  [["input-schema", "zoom"], 2, ""],
  [["output-schema", "Click"], 2, ""],
  [["manifest", "extra"], 2, ""],
  [[], 2, ""],
];
for (const [args, status, stdout] of commands) {
  checked += 1;
  const run = spawnSync(tool, args, { encoding: "utf8" });
  if (run.status !== status || run.stdout !== stdout) {
    failures.push(`qor-contract ${args.join(" ")}: exit ${run.status}, printed ` +
      `${JSON.stringify(run.stdout)}; expected exit ${status}, ${JSON.stringify(stdout)}`);
  }
}

for (const failure of failures) console.error(failure);
console.log(`schema_check: ${compiled.size} documents, ${checked} values checked, ` +
  `${failures.length} failures`);
process.exit(failures.length === 0 ? 0 : 1);
