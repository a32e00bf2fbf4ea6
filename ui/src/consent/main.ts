// Entry of the consent view page.
import { mountConsent } from './consent';

mountConsent(document);
