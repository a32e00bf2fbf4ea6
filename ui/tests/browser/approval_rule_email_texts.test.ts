// The approval rule's table (approval_rule.ts) for these kinds of record.
import { ruleTable } from './approval_rule';

ruleTable(['e-mail'], ['subject', 'body', 'body_html', 'content.nota']);
