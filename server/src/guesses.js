// Passwords checked per account, over every address they come from. An account keeps a count of
// the guesses at it that decays, one guess forgotten every `forgetGuessMs` (as long as the
// longest delay between two turns, so that a guesser that keeps coming keeps the count where it
// is and never finds it reset). While the count is under `perAccount` a guess is checked at once;
// past it the account's guesses take turns, each at least a delay after the one before, the
// delay doubling with the count up to `maxGuessDelayMs`, and a guess whose turn is further off
// than `maxGuessWaitMs` is refused (to be tried again) rather than held. So an account is guessed
// ever more slowly however many addresses guess, about once per longest delay for as long as
// they go on, and nobody is locked out. An address that has signed in to the account (its owner's
// devices) is kept out of the count and never waits, and so is the owner's app showing the
// device token it got at a sign-in (routes/auth.js): guesses from elsewhere cannot hold up its
// owner. Kept in memory; an account whose count has decayed to nothing is forgotten.
import { clientKey } from './clients.js';

export const GUESS_TIMING = {
  guessDelayMs: 1000,
  maxGuessDelayMs: 60 * 1000,
  maxGuessWaitMs: 10 * 1000,
  // How long a signed-in address stays the account's own, and how many an account keeps.
  ownAddressMs: 30 * 24 * 3600 * 1000,
  ownAddresses: 32,
};

export class Guesses {
  constructor(rate, now = Date.now) {
    this.rate = { ...GUESS_TIMING, ...rate };
    this.rate.forgetGuessMs ??= this.rate.maxGuessDelayMs;
    this.now = now;
    this.accounts = new Map(); // account -> { count, at (when count was so), nextAt }
    this.own = new Map(); // account -> Map of client -> time it is forgotten
    this.timer = setInterval(() => this.forget(), this.rate.windowMs);
    this.timer.unref();
  }

  isOwn(account, address) {
    const until = this.own.get(account)?.get(clientKey(address));
    return until !== undefined && until > this.now();
  }

  // The address signed in to the account.
  signedIn(account, address) {
    let m = this.own.get(account);
    if (!m) this.own.set(account, (m = new Map()));
    const key = clientKey(address);
    m.delete(key);
    m.set(key, this.now() + this.rate.ownAddressMs);
    if (m.size > this.rate.ownAddresses) m.delete(m.keys().next().value);
  }

  // The account's count as it has decayed by now (an entry, or a new one).
  decayed(account, now) {
    const e = this.accounts.get(account) ?? { count: 0, at: now, nextAt: 0 };
    e.count = Math.max(0, e.count - Math.max(0, now - e.at) / this.rate.forgetGuessMs);
    e.at = now;
    return e;
  }

  // A password for the account from this address is to be checked: answers how long to wait
  // before checking it (milliseconds), or null when it is refused for now.
  turn(account, address) {
    if (this.isOwn(account, address)) return 0;
    const now = this.now();
    const r = this.rate;
    const e = this.decayed(account, now);
    this.accounts.set(account, e);
    let wait = 0;
    if (e.count >= r.perAccount) {
      const at = Math.max(now, e.nextAt);
      if (at - now > r.maxGuessWaitMs) return null;
      e.nextAt = at + Math.min(r.maxGuessDelayMs, r.guessDelayMs * 2 ** Math.floor(e.count - r.perAccount));
      wait = at - now;
    }
    e.count += 1;
    return wait;
  }

  forget() {
    const now = this.now();
    for (const [k, e] of this.accounts) {
      if (this.decayed(k, now).count === 0 && e.nextAt <= now) this.accounts.delete(k);
    }
    for (const [k, m] of this.own) {
      for (const [a, until] of m) if (until <= now) m.delete(a);
      if (m.size === 0) this.own.delete(k);
    }
  }

  close() {
    clearInterval(this.timer);
  }
}
