// The computer-control lines that the page keeps in Spanish, in the page language.
import { kCompanyDisabled, kPairingFailed, kPolicyOff } from '../desktop';
import { own } from '../lookup';
import type { NotchTexts } from './texts';

// Another text is shown as it is.
export function desktopLine(t: NotchTexts, text: string): string {
  const known: Record<string, string> = {
    [kPairingFailed]: t.pairingFailed, [kPolicyOff]: t.companyDesktopOff, [kCompanyDisabled]: t.companyDisabled,
  };
  return own(known, text) ?? text;
}
