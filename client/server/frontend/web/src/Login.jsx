// The sign-in view: user name and password for the jobs that wait, then the
// message that they are on their way. The same view answers the page's
// /login and /error addresses, with the message of the failure that led there.
import { useEffect, useState } from 'react';
import { FormattedMessage, useIntl } from 'react-intl';
import { useLocation } from 'react-router-dom';
import { login, REFUSED, UNREACHABLE } from './api.js';
import { Button, Loader, TextField } from './theme.jsx';
import markUrl from './assets/nimbra-print-mark.svg';

export const texts = {
  SignInTitle: { id: 'SignInTitle', defaultMessage: 'Sign in to print' },
  Instructions: {
    id: 'Instructions',
    defaultMessage: 'Enter the user name and password that you use for printing.',
  },
  Username: { id: 'Username', defaultMessage: 'User name' },
  Password: { id: 'Password', defaultMessage: 'Password' },
  SignInInvalidDetails: {
    id: 'SignInInvalidDetails',
    defaultMessage: 'The user name or password is not correct. Please try again.',
  },
  ServiceUnreachable: {
    id: 'ServiceUnreachable',
    defaultMessage: 'The Nimbra Print service could not be reached. Please try again in a moment.',
  },
  SignInBtn: { id: 'SignInBtn', defaultMessage: 'Sign in and print' },
  PrintJobMessage: { id: 'PrintJobMessage', defaultMessage: 'Thank you. Your print job is on its way.' },
};

function TopBar() {
  return (
    <header className="top-bar">
      <div className="column logo">
        <img src={markUrl} alt="" width="28" height="28" />
        <span className="logo-text">Nimbra Print</span>
      </div>
    </header>
  );
}

// The failure the page was loaded with: its address after a move (a reload
// there), or the marker the service adds after a refused attempt.
function failureOfAddress(pathname, search) {
  const route = pathname.replace(/\/+$/, '');
  if (route === '/error') return UNREACHABLE;
  if (route === '/login' || new URLSearchParams(search).has('error')) return REFUSED;
  return null;
}

export default function Login() {
  const intl = useIntl();
  const location = useLocation();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [signingIn, setSigningIn] = useState(false);
  const [failure, setFailure] = useState(null);
  const [loading, setLoading] = useState(true);
  const [signedIn, setSignedIn] = useState(false);

  useEffect(() => {
    setFailure(failureOfAddress(location.pathname, location.search));
    setLoading(false);
    // Only the address the page started with: later moves come with a failure of their own.
  }, []);

  async function submit(e) {
    e.preventDefault();
    setSigningIn(true);
    try {
      await login(username, password);
      setSignedIn(true);
    } catch (err) {
      console.error('Failed to complete login request, err=', err.message);
      setFailure(err.kind === UNREACHABLE ? UNREACHABLE : REFUSED);
      setSigningIn(false);
    }
  }

  if (loading) {
    return (
      <div className="centre">
        <Loader />
      </div>
    );
  }
  if (signedIn) {
    return (
      <div className="page">
        <TopBar />
        <main className="column content success" id="success">
          <Loader size={96} />
          <p>
            <FormattedMessage {...texts.PrintJobMessage} />
          </p>
        </main>
      </div>
    );
  }
  return (
    <div className="page">
      <TopBar />
      <main className="column content">
        <h1>
          <FormattedMessage {...texts.SignInTitle} />
        </h1>
        <p className="instructions">
          <FormattedMessage {...texts.Instructions} />
        </p>
        <form onSubmit={submit} autoComplete="off" id="signin">
          <TextField
            id="username"
            label={intl.formatMessage(texts.Username)}
            value={username}
            onChange={setUsername}
            autoFocus
          />
          <TextField
            id="password"
            label={intl.formatMessage(texts.Password)}
            type="password"
            value={password}
            onChange={setPassword}
          />
          {failure === REFUSED && (
            <p className="error" role="alert" id="invalid">
              <FormattedMessage {...texts.SignInInvalidDetails} />
            </p>
          )}
          {failure === UNREACHABLE && (
            <p className="error unreachable" role="alert" id="unreachable">
              <FormattedMessage {...texts.ServiceUnreachable} />
            </p>
          )}
          <Button id="signin-button" disabled={signingIn || username === '' || password === ''}>
            <FormattedMessage {...texts.SignInBtn} />
          </Button>
        </form>
      </main>
    </div>
  );
}
