// The sign-in view: user name and password for the jobs that wait, then the
// message that they are on their way.
import { useEffect, useState } from 'react';
import { FormattedMessage, useIntl } from 'react-intl';
import { login } from './api.js';
import { Button, Loader, TextField } from './theme.jsx';
import logoUrl from './assets/nimbra-print-logo.svg';

const texts = {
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
  SignInBtn: { id: 'SignInBtn', defaultMessage: 'Sign in and print' },
  PrintJobMessage: { id: 'PrintJobMessage', defaultMessage: 'Thank you. Your print job is on its way.' },
};

function TopBar() {
  return (
    <header className="top-bar">
      <img src={logoUrl} alt="Nimbra Print" height="32" />
    </header>
  );
}

export default function Login({ refused = false }) {
  const intl = useIntl();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [signingIn, setSigningIn] = useState(false);
  const [error, setError] = useState(refused);
  const [loading, setLoading] = useState(true);
  const [signedIn, setSignedIn] = useState(false);

  useEffect(() => {
    // The service adds ?error=invalid-credentials after a refused attempt.
    if (new URLSearchParams(window.location.search).has('error')) setError(true);
    setLoading(false);
  }, []);
  useEffect(() => {
    if (refused) setError(true);
  }, [refused]);

  async function submit(e) {
    e.preventDefault();
    setSigningIn(true);
    try {
      await login(username, password);
      setSignedIn(true);
    } catch (err) {
      console.error('Failed to complete login request, err=', err.message);
      setError(true);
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
        <main className="content success" id="success">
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
      <main className="content">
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
          {error && (
            <p className="error" role="alert" id="invalid">
              <FormattedMessage {...texts.SignInInvalidDetails} />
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
