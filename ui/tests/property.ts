// Property tests with fast-check: each run's seed is printed, so that a failure replays with
// VELDRO_PROPERTY_SEED set to it (fast-check's own report names the seed and the failing path too).
import fc from 'fast-check';

export function propertySeed(): number {
  const given = Number(process.env.VELDRO_PROPERTY_SEED);
  return process.env.VELDRO_PROPERTY_SEED && Number.isSafeInteger(given) ? given : Math.floor(Math.random() * 2 ** 31);
}

// Runs `property` `runs` times from a printed seed. `stateful`: the runs share a page whose state
// each leaves behind, so the first failing run is reported as it came, not shrunk by replaying
// smaller ones on a page the failure has changed.
export async function holds<Ts>(name: string, property: fc.IRawProperty<Ts>, runs: number, stateful = false): Promise<void> {
  const seed = propertySeed();
  console.log(`${name}: seed ${seed} (VELDRO_PROPERTY_SEED=${seed} replays it)`);
  await fc.assert(property, { seed, numRuns: runs, endOnFailure: stateful });
}
