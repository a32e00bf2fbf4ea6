// The approval rule's table (approval_rule.ts) for these kinds of record.
import { ruleTable } from './approval_rule';

ruleTable(['request with command']);
