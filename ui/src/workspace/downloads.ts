import type { DownloadOffer } from '../state/snapshot';

// The workspace offers each download once, numbered; the page starts every offer it has not
// started yet with a temporary <a download>. The numbering restarts with each workspace, and so
// does this page's count (a fresh workspace comes only with a fresh page load).

let lastStarted = 0;

export function startNewDownloads(offers: DownloadOffer[]): void {
  for (const offer of offers) {
    if (offer.sequence <= lastStarted) continue;
    lastStarted = offer.sequence;
    const link = document.createElement('a');
    link.href = offer.address;
    link.download = offer.name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
  }
}
