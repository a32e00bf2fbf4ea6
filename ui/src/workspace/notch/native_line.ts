// The lines that the page and the native side give in Spanish, in the page language: the
// computer-control lines the page keeps, and the folder errors the native side sends.
import { kCompanyDisabled, kConsentEnded, kConsentEndedActive, kConsentNeverShown, kPairingFailed, kPolicyOff } from '../desktop';
import { own } from '../lookup';
import { notchTexts, type NotchTexts, type TextKey } from './texts';

// Another text is shown as it is.
export function desktopLine(t: NotchTexts, text: string): string {
  const known: Record<string, string> = {
    [kPairingFailed]: t.pairingFailed, [kPolicyOff]: t.companyDesktopOff, [kCompanyDisabled]: t.companyDisabled,
    [kConsentNeverShown]: t.consentNeverShown, [kConsentEnded]: t.consentEnded, [kConsentEndedActive]: t.consentEndedActive,
  };
  return own(known, text) ?? text;
}

// The native side's folder errors: its Spanish sentence is the Spanish text of each key.
const kFolderErrors: readonly TextKey[] = [
  'folderPickerNotOpened', 'folderPickerClosed', 'folderPickFailed', 'folderInvalid', 'folderUnavailable', 'folderNotAFolder',
  'folderCheckFailed', 'folderNameNotText', 'folderConnectionChangedRetry', 'folderConnectionChanged', 'folderAddressInvalid', 'folderPairingRefused',
  'folderOtherAccount', 'folderTryAgain', 'folderTooMany', 'folderSaveFailed', 'folderSerialiseFailed',
];

// A folder error of the native side in the page language; another text is shown as it is.
export function folderLine(t: NotchTexts, text: string): string {
  const spanish = notchTexts('es');
  const known: Record<string, string> = Object.fromEntries(kFolderErrors.map((key) => [spanish[key], t[key]]));
  return own(known, text) ?? text;
}
