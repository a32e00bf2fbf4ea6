// Entry of the setup panel page.
import { mountSetup } from './setup';

mountSetup(document);
