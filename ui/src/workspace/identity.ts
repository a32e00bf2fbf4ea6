// The console's answer to GET /hosted/me, read defensively.
import { timeOf } from './store';

export interface Identity {
  role: string;
  subjectId: string;
  companyId?: string;
  accessExpiresAt?: number; // milliseconds since the epoch
}

export function readIdentity(body: unknown): Identity | undefined {
  if (typeof body !== 'object' || body === null || Array.isArray(body)) return undefined;
  const record = body as Record<string, unknown>;
  if (typeof record.role !== 'string' || typeof record.subject_id !== 'string') return undefined;
  return {
    role: record.role,
    subjectId: record.subject_id,
    companyId: typeof record.company_id === 'string' ? record.company_id : undefined,
    accessExpiresAt: timeOf(record.access_expires_at),
  };
}
